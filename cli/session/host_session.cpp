// The session's host: the system's HID services or the simulated loader, and the report log.

#include <chrono>
#include <cstdio>

#include "cli/frame/json.h"
#include "cli/frame/result.h"
#include "cli/session/session.h"
#include "sim/sim_host.h"

namespace vantor::cli {
namespace {

constexpr const char* kSimPath = "sim:loader";

int LogRefused(Console& console, const Options& options, const std::string& why) {
    return Finish(console, options.command, kExitFileError, why,
                  [&](JsonValue& o) { o["log"] = *options.log; });
}

}  // namespace

int OpenSession(const Options& options, CliContext& context, Console& console, Session& session,
                const LoadedImage* image) {
    if (options.simulate) {
        auto simHost = std::make_shared<sim::SimHost>();
        // One loader keeps the path it always had; several get one each and a port each, as
        // loaders on a line's hub do.
        for (unsigned n = 1; n <= options.simLoaders; ++n) {
            const std::string number = std::to_string(n);
            const HidPath path = kSimPath + (options.simLoaders == 1 ? std::string() : number);
            auto loader = simHost->AddLoader(kLoaderIds[0].vendorId, kLoaderIds[0].productId, path);
            if (options.simLoaders > 1) {
                simHost->Change(path, [&](sim::SimInterface& i) { i.port = "sim-" + number; });
            }
            // The tool's own --log records reports; the device model need not keep a second copy.
            loader->SetLogging(false);
            ApplySimFaults(options.faults, n, *loader);
            session.simLoaders.push_back(loader);
        }
        session.base = std::move(simHost);
    } else if (context.makeSystemHost) {
        session.base = context.makeSystemHost(options.transport.value_or(HidTransport::Auto));
        session.systemHost = true;
    }
    if (!session.base) {
        return Finish(console, options.command, kExitNoDevice,
                      "The system's HID services are not available.");
    }
    session.host = session.base.get();
    if (!options.log) {
        return kExitOk;
    }
    // Written only where the operator says, created or replaced; refused, before anything is
    // sent, when it is the image itself or anything but a regular file.
    std::string why;
    File file = OpenOutputFile(*options.log, true, image ? image->id : std::nullopt, why);
    if (!file.isOpen()) {
        return LogRefused(console, options, Printable(why));
    }
    auto output = std::make_shared<LogOutput>(std::move(file));
    output->log = std::make_shared<ReportLog>(output->stream);
    if (!output->log->good()) {
        // Not even its first line went in (a full disk): better no run than a run unlogged.
        return LogRefused(console, options,
                          Printable(*options.log) + ": can't be written (" +
                              Describe(output->file.error()) + ")");
    }
    session.logOutput = output;
    console.WatchFile([output, name = *options.log]() -> std::string {
        if (output->log->good()) {
            return {};
        }
        return Printable(name) + ": the report log could not be written (" +
               Describe(output->file.error()) + "); it is incomplete.";
    });
    session.logging = std::make_unique<LoggingHidHost>(*session.host, output->log);
    session.host = session.logging.get();
    return kExitOk;
}

DeviceChanges* WatchDeviceChanges(CliContext& context, Console& console, Session& session) {
    if (session.changesTried) {
        return session.changes.get();
    }
    session.changesTried = true;
    const auto log = [&](const std::string& text) {
        if (session.logOutput) {
            session.logOutput->log->Note(text);
        }
    };
    char every[32];
    std::snprintf(every, sizeof every, "%g s",
                  std::chrono::duration<double>(context.rescanInterval).count());
    if (!session.systemHost) {
        log("device changes: timer, every " + std::string(every) +
            " (the simulated loader tells none)");
        return nullptr;
    }
    if (!context.openDeviceChanges) {
        return nullptr;
    }
    // On success the platform's main names its source here (unnamed: the kernel's uevents, which
    // Linux's main opens); on failure it says why.
    std::string about;
    session.changes = context.openDeviceChanges(about);
    if (session.changes) {
        log("device changes: " + (about.empty() ? std::string("kernel events") : about));
        return session.changes.get();
    }
    const std::string note = "Device changes can't be watched (" + Printable(about) +
                             "): the devices are listed every " + every + " instead.";
    console.Error(note);
    console.Json(JsonLine({{"event", "device-changes"}, {"source", "timer"}, {"reason", about}}));
    log("device changes: timer, every " + std::string(every) + " (" + about + ")");
    return nullptr;
}

bool Interrupted(const CliContext& context) {
    return context.interrupted && context.interrupted->load();
}

}  // namespace vantor::cli
