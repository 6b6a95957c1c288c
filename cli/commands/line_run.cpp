#include "cli/commands/line_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "cli/frame/file_io.h"
#include "cli/views/flash_progress.h"
#include "cli/frame/image_file.h"
#include "cli/frame/json.h"
#include "cli/views/line_view.h"
#include "cli/frame/result.h"
#include "cli/session/loader_session.h"
#include "line/production_line.h"
#include "line/report.h"
#include "image/sha256.h"
#include "platform/file_name.h"

namespace vantor::cli {
namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

// What a file argument names now, told without opening anything but a regular file.
struct Named {
    FileKind kind = FileKind::Missing;
    std::optional<FileId> id;  // when it exists
};

bool Look(const std::string& name, Named& named, std::string& why) {
    std::error_code error;
    if (!Examine(name, named.kind, error)) {
        why = "can't be used (" + Describe(error) + ")";
        return false;
    }
    if (named.kind == FileKind::Missing) {
        return true;
    }
    if (named.kind != FileKind::Regular) {
        why = "not a regular file; only a regular file is written (or created)";
        return false;
    }
    const File file = File::OpenForReading(name, error);
    FileStatus status;
    if (!file.isOpen() || !file.Status(status, error)) {
        why = "can't be used (" + Describe(error) + ")";
        return false;
    }
    named.id = status.id;
    return true;
}

// Two names of files that don't exist yet name the same one when their absolute forms are equal,
// as the system compares names (without regard to case on Windows).
bool SameNewFile(const std::string& a, const std::string& b) {
    std::error_code error;
    auto absolute = [&](const std::string& name) {
        return platform::FoldFileNameCase(
            std::filesystem::weakly_canonical(platform::PathFromUtf8(name), error)
                .lexically_normal());
    };
    const auto x = absolute(a);
    const auto y = absolute(b);
    return !error && x == y;
}

// --report and --log, checked together before either is created or written: each must be a
// regular file or nothing yet, neither the image, and the log must not be the report (it is
// replaced from its first byte). A file reached through two names, a hard link included, is one.
int CheckFiles(const Options& options, const LoadedImage& image, Console& console,
               const char* command, Named& report) {
    const auto refuse = [&](const char* option, const std::string& name, const std::string& why) {
        return Finish(console, command, kExitFileError,
                      std::string(option) + " " + Printable(name) + ": " + Printable(why) + ".",
                      [&](JsonValue& o) { o[option + 2] = name; });
    };
    std::string why;
    if (!Look(*options.report, report, why)) {
        return refuse("--report", *options.report, why);
    }
    if (report.id && report.id == image.id) {
        return refuse("--report", *options.report, "it is the image");
    }
    if (!options.log) {
        return kExitOk;
    }
    Named log;
    if (!Look(*options.log, log, why)) {
        return refuse("--log", *options.log, why);
    }
    const bool same =
        report.id || log.id ? report.id == log.id : SameNewFile(*options.report, *options.log);
    if (same) {
        return refuse("--log", *options.log,
                      "that is the report file; the log must be another file");
    }
    return kExitOk;
}

std::string RowsLost(unsigned rows) {
    return rows == 1 ? "1 row" : std::to_string(rows) + " rows";
}

// flash --all: every loader present now (after waiting for one with --wait).
int FindLoaders(const Options& options, CliContext& context, Console& console, Session& session,
                const char* command, std::vector<LoaderInterface>& loaders) {
    HidHost& host = *session.host;
    if (options.wait) {
        const Acquired first = Acquire({options.device, options.wait}, context, console, session);
        if (!first.loader) {
            return Finish(console, command, first.refusal);
        }
    }
    Scan scan = ScanLoaders(host);
    if (scan.loaders.empty()) {
        Diagnose(host, scan);
        return Finish(console, command, kExitNoDevice, NoLoaderMessage(scan, std::nullopt, context),
                      [&](JsonValue& o) { o["interfaces"] = scan.interfaces; });
    }
    loaders = std::move(scan.loaders);
    return kExitOk;
}

// The line's settings from the command line's; the word of device changes is the session's.
line::LineSettings SettingsFor(const Options& options, const CliContext& context,
                               line::ReportFile* report, const std::string& name,
                               const std::string& sha256) {
    line::LineSettings settings;
    settings.rescanInterval = context.rescanInterval;
    settings.safetyNetInterval = context.safetyNetInterval;
    settings.writeTimeout =
        std::chrono::duration<double>(options.writeTimeout.value_or(job::kDefaultWriteTimeout));
    settings.clock = context.clock;
    settings.startThread = context.startThread;
    settings.report = report;
    settings.imageName = name;
    settings.imageSha256 = sha256;
    return settings;
}

// Runs the line until it is done (or, when watching, stopped): Ctrl-C stops it, and the progress
// and, when watching, the tally are shown as they change.
void Supervise(line::ProductionLine& run, DeviceChanges* changes, CliContext& context,
               Console& console, bool watch) {
    ProgressShow progress(console);
    bool stopping = false;
    line::Tally shownTally;
    // Told of device changes (and so of Ctrl-C), a line with no job running sleeps until one
    // starts or something else happens; otherwise it looks every tick, to draw the progress.
    DeviceChanges::Subscription poke;
    if (changes) {
        poke = changes->Listen([&run] { run.Poke(); });
    }
    std::uint64_t seen = 0;
    const auto wait = [&] {
        return changes && run.CurrentTally().running == 0
                   ? run.WaitForActivity(context.safetyNetInterval, seen)
                   : run.WaitFor(kTick);
    };
    while (!wait()) {
        if (!stopping && Interrupted(context)) {
            stopping = true;
            run.RequestStop();
            console.Info(watch ? "Stopping: no more loaders are taken; running jobs end at their "
                                 "next checkpoint."
                               : "Cancelling: every job ends at its next checkpoint.");
            console.Json(JsonLine({{"event", "cancel"}, {"reason", "interrupt"}}));
        }
        progress.Show(run.Running());
        const line::Tally tally = run.CurrentTally();
        if (watch && (tally.done != shownTally.done || tally.failed != shownTally.failed ||
                      tally.running != shownTally.running)) {
            shownTally = tally;
            console.Info("Tally: " + TallyLine(tally) + ".");
            console.Json(JsonLine({{"event", "tally"},
                                   {"done", tally.done},
                                   {"failed", tally.failed},
                                   {"in_progress", tally.running}}));
        }
    }
    console.EndBar();
}

// The run's last word.
std::string EndMessage(bool scanFailed, const line::Tally& tally, std::size_t results,
                       unsigned rowsLost, bool watch) {
    std::string message;
    if (scanFailed) {
        message = "The line stopped: it could no longer scan for loaders. " +
                  std::to_string(tally.done) + " done, " + std::to_string(tally.failed) +
                  " failed.";
    } else if (results == 0) {
        message = "No loader was flashed.";
    } else if (tally.failed == 0) {
        message = std::to_string(tally.done) + " loader" + (tally.done == 1 ? "" : "s") +
                  " flashed and confirmed.";
        message = rowsLost == 0 ? "Done: " + message
                                : message.substr(0, message.size() - 1) + ", but " +
                                      RowsLost(rowsLost) + " could not be written to the report.";
    } else {
        message = std::to_string(tally.failed) + " of " + std::to_string(results) +
                  (watch ? " attempts" : " loaders") + " failed; " + std::to_string(tally.done) +
                  " done.";
        if (rowsLost > 0) {
            message += " " + RowsLost(rowsLost) + " could not be written to the report.";
        }
    }
    return message;
}

}  // namespace

int RunLine(const Options& options, CliContext& context, Console& console, bool watch) {
    const char* const command = watch ? "watch" : "flash";
    const std::string& name = *options.operand;
    const LoadedImage image = LoadImage(name, options.read);
    if (!image.ok) {
        return Finish(console, command, kExitBadImage, Printable(image.error),
                      [&](JsonValue& o) { o["image"] = name; });
    }
    // Every file argument is checked before any is created; an existing report is opened (and
    // its header checked) before the log replaces anything, a new one only once the log is open.
    std::unique_ptr<line::ReportFile> report;
    const auto openReport = [&]() {
        std::string why;
        report = line::ReportFile::Open(*options.report, why);
        return report
                   ? kExitOk
                   : Finish(console, command, kExitFileError,
                            "--report " + Printable(*options.report) + ": " + Printable(why) + ".",
                            [&](JsonValue& o) { o["report"] = *options.report; });
    };
    Named reportNamed;
    if (options.report) {
        if (const int code = CheckFiles(options, image, console, command, reportNamed);
            code != kExitOk) {
            return code;
        }
        if (reportNamed.id) {
            if (const int code = openReport(); code != kExitOk) {
                return code;
            }
        }
    }
    Session session;
    if (const int code = OpenSession(options, context, console, session, &image); code != kExitOk) {
        return code;
    }
    if (options.report && !report) {
        if (const int code = openReport(); code != kExitOk) {
            return code;
        }
    }
    HidHost& host = *session.host;

    std::vector<LoaderInterface> loaders;
    if (!watch) {
        if (const int code = FindLoaders(options, context, console, session, command, loaders);
            code != kExitOk) {
            return code;
        }
    }
    if (Interrupted(context)) {
        return Finish(console, command, kExitCancelled,
                      "Cancelled before any job began: nothing was written.");
    }

    const std::string sha256 = Sha256Hex(image.bytes);
    const std::string read = DescribeRead(image);
    console.Info("Image: " + Printable(name) + (read.empty() ? "" : " (" + read + ")") + ", " +
                 std::to_string(image.bytes.size()) + " bytes, SHA-256 " + sha256 + ".");
    console.Info(watch ? std::string("Waiting for loaders: each is flashed once it is plugged in. "
                                     "Ctrl-C stops.")
                       : "Flashing " + std::to_string(loaders.size()) + " loader" +
                             (loaders.size() == 1 ? "" : "s") + " at once.");
    console.Json(JsonLine({{"event", "start"},
                           {"image", name},
                           {"format", std::string(FormatKeyword(image.format))},
                           {"length", image.bytes.size()},
                           {"sha256", sha256},
                           {"loaders", loaders.size()},
                           {"watch", watch}}));

    line::LineSettings settings = SettingsFor(options, context, report.get(), name, sha256);
    settings.changes = WatchDeviceChanges(context, console, session);
    LineOutput output(console);
    std::optional<line::ProductionLine> productionLine;
    try {
        productionLine.emplace(host, image.bytes, settings, &output);
    } catch (const std::system_error& e) {
        return Finish(
            console, command, kExitInternal,
            "A thread could not be started (" + Describe(e.code()) + "): nothing was written.");
    }
    line::ProductionLine& run = *productionLine;
    if (watch) {
        run.Watch();
    } else {
        for (const auto& loader : loaders) {
            run.Start(line::TargetOf(loader));
        }
    }
    Supervise(run, settings.changes, context, console, watch);

    std::vector<line::PortResult> results = run.Results();
    const line::Tally tally = run.CurrentTally();
    int code = run.ExitCode();
    if (watch && results.empty() && !run.ScanFailed()) {
        code = kExitOk;  // stopped before any loader came: nothing failed
    }
    if (!results.empty() && !console.json()) {
        ShowResultsTable(console, results);
    }
    const unsigned rowsLost = report ? report->RowsNotWritten() : 0;
    const std::string message =
        EndMessage(run.ScanFailed(), tally, results.size(), rowsLost, watch);
    return Finish(console, command, code, message, [&](JsonValue& o) {
        o["image"] = name;
        o["sha256"] = sha256;
        if (options.report) {
            o["report"] = *options.report;
            o["rows_not_written"] = rowsLost;
        }
        o["done"] = tally.done;
        o["failed"] = tally.failed;
        JsonValue list = JsonValue::array();
        for (const auto& r : results) {
            list.push_back(PortJson(r));
        }
        o["loaders"] = std::move(list);
    });
}

}  // namespace vantor::cli
