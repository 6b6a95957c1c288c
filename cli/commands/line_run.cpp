#include "cli/commands/line_run.h"
#include "cli/commands/line_record.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

namespace vantor::cli {
namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kSimulatedRescan = std::chrono::milliseconds(20);

std::string HexAddress(std::uint64_t address) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[address % 16]);
        address /= 16;
    } while (address != 0);
    return text;
}

// What the report's name holds now, or why the files can't be used.
struct FilesChecked {
    NamedFile report;
    std::optional<Refusal> refusal;
};

// --report and --log, checked together before either is created or written: each must be a
// regular file or nothing yet, neither the image, and the log must not be the report (it is
// replaced from its first byte). A file reached through two names, a hard link included, is one.
FilesChecked CheckFiles(const std::string& reportName, const std::optional<std::string>& logName,
                        const std::optional<FileId>& image) {
    FilesChecked checked;
    const auto refuse = [&](const char* option, const std::string& name, const std::string& why) {
        checked.refusal =
            Refusal{kExitFileError,
                    std::string(option) + " " + Printable(name) + ": " + Printable(why) + ".",
                    [key = std::string(option + 2), name](JsonValue& o) { o[key] = name; }};
        return checked;
    };
    NamedFile& report = checked.report;
    std::string why;
    if (!LookAt(reportName, report, why)) {
        return refuse("--report", reportName, why);
    }
    if (report.id && report.id == image) {
        return refuse("--report", reportName, "it is the image");
    }
    if (!logName) {
        return checked;
    }
    NamedFile log;
    if (!LookAt(*logName, log, why)) {
        return refuse("--log", *logName, why);
    }
    const bool same = report.id || log.id ? report.id == log.id : SameNewFile(reportName, *logName);
    if (same) {
        return refuse("--log", *logName, "that is the report file; the log must be another file");
    }
    return checked;
}

// Opens the report named name (an existing one's header checked), or says why it can't.
std::optional<Refusal> OpenReport(const std::string& name,
                                  std::unique_ptr<line::ReportFile>& report) {
    std::string why;
    report = line::ReportFile::Open(name, why);
    if (report) {
        return std::nullopt;
    }
    return Refusal{kExitFileError, "--report " + Printable(name) + ": " + Printable(why) + ".",
                   [name](JsonValue& o) { o["report"] = name; }};
}

std::string RowsLost(unsigned rows) {
    return rows == 1 ? "1 row" : std::to_string(rows) + " rows";
}

// The loaders flash --all takes, or why there are none.
struct Found {
    std::vector<LoaderInterface> loaders;
    Refusal refusal;  // when there are none
};

// flash --all: every loader present now (after waiting for one with --wait).
Found FindLoaders(const LoaderWanted& wanted, CliContext& context, Console& console,
                  Session& session) {
    HidHost& host = *session.host;
    Found found;
    if (wanted.wait) {
        Acquired first = Acquire(wanted, context, console, session);
        if (!first.loader) {
            found.refusal = std::move(first.refusal);
            return found;
        }
    }
    Scan scan = ScanLoaders(host);
    if (scan.loaders.empty()) {
        Diagnose(host, scan);
        found.refusal = {
            kExitNoDevice, NoLoaderMessage(scan, std::nullopt, context),
            [interfaces = scan.interfaces](JsonValue& o) { o["interfaces"] = interfaces; }};
        return found;
    }
    found.loaders = std::move(scan.loaders);
    return found;
}

// The line's settings from the command line's; the word of device changes is the session's.
line::LineSettings SettingsFor(const Options& options, const CliContext& context,
                               line::ReportFile* report, const std::string& name,
                               const std::string& sha256) {
    line::LineSettings settings;
    settings.rescanInterval = context.rescanInterval;
    if (options.simulate) {
        // Listing simulated loaders costs nothing, and their swaps are seen only when listed.
        settings.rescanInterval = std::min<std::chrono::steady_clock::duration>(
            settings.rescanInterval, kSimulatedRescan);
    }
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

// A run of the line and all it works with, kept until the command has ended.
struct LineRun {
    explicit LineRun(Console& console) : output(console) {}

    LoadedImage image;
    std::unique_ptr<line::ReportFile> report;
    Session session;
    std::vector<LoaderInterface> loaders;  // flash --all: those present when it began
    std::string sha256;
    LineOutput output;
    LineRecord record;
    std::optional<line::ProductionLine> productionLine;  // last, so it ends before what it uses
};

// The image, the report and the session (with its log). Every file argument is checked before any
// is created; an existing report is opened (and its header checked) before the log replaces
// anything, a new one only once the log is open.
std::optional<Refusal> OpenFiles(const Options& options, CliContext& context, Console& console,
                                 LineRun& run) {
    const std::string& name = *options.operand;
    run.image = LoadImage(name, options.read);
    if (!run.image.ok) {
        return Refusal{kExitBadImage, Printable(run.image.error),
                       [name](JsonValue& o) { o["image"] = name; }};
    }
    if (options.report) {
        FilesChecked checked = CheckFiles(*options.report, options.log, run.image.id);
        if (checked.refusal) {
            return checked.refusal;
        }
        if (checked.report.id) {
            if (auto refused = OpenReport(*options.report, run.report)) {
                return refused;
            }
        }
    }
    if (auto refused =
            OpenSession(WantedSession(options), context, console, run.session, &run.image)) {
        return refused;
    }
    if (options.report && !run.report) {
        return OpenReport(*options.report, run.report);
    }
    return std::nullopt;
}

// Everything the run needs before its first job: its files, its session and, for flash --all, the
// loaders present.
std::optional<Refusal> Prepare(const Options& options, CliContext& context, Console& console,
                               bool watch, LineRun& run) {
    if (auto refused = OpenFiles(options, context, console, run)) {
        return refused;
    }
    if (!watch) {
        Found found = FindLoaders({options.device, options.wait}, context, console, run.session);
        if (found.loaders.empty()) {
            return std::move(found.refusal);
        }
        run.loaders = std::move(found.loaders);
    }
    if (Interrupted(context)) {
        return Refusal{kExitCancelled, "Cancelled before any job began: nothing was written.", {}};
    }
    run.sha256 = Sha256Hex(run.image.bytes);
    return OpenLineRecord(options, context, run.image.bytes, run.sha256, run.record);
}

// The image and what is about to happen; in JSON, the run's start.
void ShowStart(Console& console, const std::string& name, const LineRun& run, bool watch) {
    const LoadedImage& image = run.image;
    const std::size_t loaders = run.loaders.size();
    const std::string read = DescribeRead(image);
    console.Info("Image: " + Printable(name) + (read.empty() ? "" : " (" + read + ")") + ", " +
                 std::to_string(image.bytes.size()) + " bytes, SHA-256 " + run.sha256 + ".");
    console.Info(watch ? std::string("Waiting for loaders: each is flashed once it is plugged in. "
                                     "Ctrl-C stops.")
                       : "Flashing " + std::to_string(loaders) + " loader" +
                             (loaders == 1 ? "" : "s") + " at once.");
    if (!run.record.path.empty()) {
        std::string line =
            "Station record: " + Printable(run.record.path) + ", job " + Printable(run.record.job);
        if (run.record.placement) {
            line += ", serial numbers as " + run.record.placement->format.Name() + " at 0x" +
                    HexAddress(run.record.placement->address);
        }
        console.Info(line + ".");
    }
    console.Json(JsonLine({{"event", "start"},
                           {"image", name},
                           {"format", std::string(FormatKeyword(image.format))},
                           {"length", image.bytes.size()},
                           {"sha256", run.sha256},
                           {"loaders", loaders},
                           {"watch", watch}}));
}

// Starts the line on the loaders found or, watching, on those to come, and runs it to its end;
// says why when it could not start.
std::optional<Refusal> RunTheLine(const Options& options, CliContext& context, Console& console,
                                  bool watch, LineRun& run) {
    line::LineSettings settings =
        SettingsFor(options, context, run.report.get(), *options.operand, run.sha256);
    settings.changes = WatchDeviceChanges(context, console, run.session);
    settings.book = run.record.book.get();
    if (watch && options.units) {
        settings.unitLimit = options.units;
        settings.confirmedBefore = run.record.confirmedBefore;
    }
    try {
        run.productionLine.emplace(*run.session.host, run.image.bytes, settings, &run.output);
    } catch (const std::system_error& e) {
        return Refusal{
            kExitInternal,
            "A thread could not be started (" + Describe(e.code()) + "): nothing was written.",
            {}};
    }
    if (watch) {
        run.productionLine->Watch();
    } else {
        for (const auto& loader : run.loaders) {
            run.productionLine->Start(line::TargetOf(loader));
        }
    }
    Supervise(*run.productionLine, settings.changes, context, console, watch);
    return std::nullopt;
}

// How a run that began ended.
struct LineEnd {
    std::vector<line::PortResult> results;
    line::Tally tally;
    int code = kExitOk;
    unsigned rowsLost = 0;  // report rows that could not be written
    std::string message;
};

LineEnd EndOf(const Options& options, const LineRun& run, bool watch) {
    const line::ProductionLine& done = *run.productionLine;
    LineEnd end;
    end.results = done.Results();
    end.tally = done.CurrentTally();
    end.code = done.ExitCode();
    const std::optional<std::string> recordFailure = done.RecordFailure();
    if (watch && end.results.empty() && !done.ScanFailed() && !recordFailure) {
        end.code = kExitOk;  // stopped before any loader came: nothing failed
    }
    end.rowsLost = run.report ? run.report->RowsNotWritten() : 0;
    end.message = EndMessage(done.ScanFailed(), end.tally, end.results.size(), end.rowsLost, watch);
    if (recordFailure) {
        end.message = *recordFailure + " No further unit was started. " + end.message;
    } else if (watch && options.units) {
        const std::uint64_t confirmed = run.record.confirmedBefore + done.Confirmed();
        end.message += " " + std::to_string(confirmed) + " of the job's " +
                       std::to_string(*options.units) + " units confirmed on record" +
                       (confirmed >= *options.units ? ": the job is complete." : ".");
    }
    return end;
}

// The result object's fields of a run that began.
void ResultFields(JsonValue& o, const Options& options, const LineRun& run, const LineEnd& end) {
    o["image"] = *options.operand;
    o["sha256"] = run.sha256;
    if (options.report) {
        o["report"] = *options.report;
        o["rows_not_written"] = end.rowsLost;
    }
    if (!run.record.path.empty()) {
        o["record"] = run.record.path;
        o["job"] = run.record.job;
    }
    o["done"] = end.tally.done;
    o["failed"] = end.tally.failed;
    JsonValue list = JsonValue::array();
    for (const auto& r : end.results) {
        list.push_back(PortJson(r));
    }
    o["loaders"] = std::move(list);
}

}  // namespace

int RunLine(const Options& options, CliContext& context, Console& console, bool watch) {
    const char* const command = watch ? "watch" : "flash";
    LineRun run(console);
    std::optional<Refusal> refused = Prepare(options, context, console, watch, run);
    if (!refused && watch && options.units && run.record.confirmedBefore >= *options.units) {
        return Finish(console, command, kExitOk,
                      "The job " + Printable(run.record.job) + " already has " +
                          std::to_string(run.record.confirmedBefore) +
                          " confirmed units on record (--units " + std::to_string(*options.units) +
                          "): nothing to do.");
    }
    if (!refused) {
        ShowStart(console, *options.operand, run, watch);
        refused = RunTheLine(options, context, console, watch, run);
    }
    if (refused) {
        return Finish(console, command, *refused);
    }
    const LineEnd end = EndOf(options, run, watch);
    // The line's watcher goes before the last word: nothing it tells may follow the result.
    run.productionLine.reset();
    if (!end.results.empty() && !console.json()) {
        ShowResultsTable(console, end.results);
    }
    return Finish(console, command, end.code, end.message,
                  [&](JsonValue& o) { ResultFields(o, options, run, end); });
}

}  // namespace vantor::cli
