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

Refusal LogRefused(const std::string& log, const std::string& why) {
    return {kExitFileError, why, [log](JsonValue& o) { o["log"] = log; }};
}

// The simulated loaders, each with its faults.
std::shared_ptr<HidHost> SimulatedHost(const SessionWanted& wanted, Session& session) {
    auto simHost = std::make_shared<sim::SimHost>();
    // One loader keeps the path it always had; several get one each and a port each, as loaders
    // on a line's hub do.
    for (unsigned n = 1; n <= wanted.simLoaders; ++n) {
        const std::string number = std::to_string(n);
        const HidPath path = kSimPath + (wanted.simLoaders == 1 ? std::string() : number);
        auto loader = simHost->AddLoader(kLoaderIds[0].vendorId, kLoaderIds[0].productId, path);
        if (wanted.simLoaders > 1) {
            simHost->Change(path, [&](sim::SimInterface& i) { i.port = "sim-" + number; });
        }
        // The tool's own --log records reports; the device model need not keep a second copy.
        loader->SetLogging(false);
        ApplySimFaults(wanted.faults, n, *loader);
        session.simLoaders.push_back(loader);
    }
    return simHost;
}

// Puts the report log named name round the session's host. Written only where the operator says,
// created or replaced; refused, before anything is sent, when it is the image itself or anything
// but a regular file.
std::optional<Refusal> OpenLog(const std::string& name, const LoadedImage* image, Console& console,
                               Session& session) {
    std::string why;
    File file = OpenOutputFile(name, true, image ? image->id : std::nullopt, why);
    if (!file.isOpen()) {
        return LogRefused(name, Printable(why));
    }
    auto output = std::make_shared<LogOutput>(std::move(file));
    output->log = std::make_shared<ReportLog>(output->stream);
    if (!output->log->good()) {
        // Not even its first line went in (a full disk): better no run than a run unlogged.
        return LogRefused(
            name, Printable(name) + ": can't be written (" + Describe(output->file.error()) + ")");
    }
    session.logOutput = output;
    console.WatchFile([output, name]() -> std::string {
        if (output->log->good()) {
            return {};
        }
        return Printable(name) + ": the report log could not be written (" +
               Describe(output->file.error()) + "); it is incomplete.";
    });
    session.logging = std::make_unique<LoggingHidHost>(*session.host, output->log);
    session.host = session.logging.get();
    return std::nullopt;
}

}  // namespace

SessionWanted WantedSession(const Options& options) {
    return {options.simulate, options.simLoaders, options.faults, options.transport, options.log};
}

std::optional<Refusal> OpenSession(const SessionWanted& wanted, CliContext& context,
                                   Console& console, Session& session, const LoadedImage* image) {
    if (wanted.simulate) {
        session.base = SimulatedHost(wanted, session);
    } else if (context.makeSystemHost) {
        session.base = context.makeSystemHost(wanted.transport.value_or(HidTransport::Auto));
        session.systemHost = true;
    }
    if (!session.base) {
        return Refusal{kExitNoDevice, "The system's HID services are not available.", {}};
    }
    session.host = session.base.get();
    if (!wanted.log) {
        return std::nullopt;
    }
    return OpenLog(*wanted.log, image, console, session);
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
