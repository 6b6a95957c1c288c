/*
 * Flashes one image to many loaders, either those present now or, in watch mode, those that get
 * plugged in, and tells the outcome per port and in total. RunLine loads the image, checks the
 * file arguments and opens the session and the report before it hands over to a
 * line::ProductionLine. The line's threads call LineOutput as ports start and end, while the
 * calling thread loops to draw ProgressShow, pass on an interrupt and print the tally. When the
 * loop ends, the results become a table, an exit code and a closing message given to Finish.
 */
#include "cli/line_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cwctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "cli/file_io.h"
#include "cli/flash_progress.h"
#include "cli/image_file.h"
#include "cli/json.h"
#include "cli/result.h"
#include "cli/session.h"
#include "line/production_line.h"
#include "line/report.h"
#include "line/sha256.h"
#include "line/text.h"

namespace vantor::cli {
namespace {

// In seconds; used when options.writeTimeout is not set.
constexpr double kDefaultWriteTimeout = 10;
// The wait between two looks while a job runs, and so the pace of the progress display and of the
// check for Ctrl-C.
constexpr auto kTick = std::chrono::milliseconds(100);

// Serves both the port-result event and the loaders list of the final result, so a field added
// here appears in both.
JsonValue PortJson(const line::PortResult& r) {
    JsonValue o = {{"port", r.target.port},
                   {"device", r.target.path},
                   {"vid", Hex4(r.target.ids.vendorId)},
                   {"pid", Hex4(r.target.ids.productId)},
                   {"attempt", r.attempt}};
    // The key is written in either case, so a reader finds null rather than a missing field.
    if (r.firmwareBefore) {
        o["firmware_before"] = *r.firmwareBefore;
    } else {
        o["firmware_before"] = nullptr;
    }
    o["exit"] = r.code;
    o["status"] = line::ResultName(r.code);
    o["message"] = r.message;
    o["burn_sent"] = r.details.burnSent;
    o["burn_delivered"] = r.details.burnDelivered;
    o["signature_answers"] = r.details.signatureAnswers;
    // A matching signature counts only together with a delivered burn command: a match without
    // delivery gives false.
    o["signature_confirmed"] = r.details.signatureMatched && r.details.burnDelivered;
    o["bytes_written"] = r.bytesWritten;
    o["bytes_skipped"] = r.bytesSkipped;
    // Rounded to milliseconds: 12.34567 becomes 12346 / 1000 = 12.346.
    o["seconds"] = std::round(r.seconds * 1000) / 1000;
    o["time"] = r.time;
    return o;
}

// What the line tells, as lines (or JSON events) on the console. Calls come one at a time from
// the line's threads; the console keeps its own lines whole.
class LineOutput : public line::LineObserver {
public:
    explicit LineOutput(Console& console) : console_(console) {}

    // Console lines take names through Printable, while the JSON event is given them unchanged, so
    // a reader can match them exactly. The other calls do the same.
    void Started(const line::Target& t) override {
        console_.Info(Printable(t.port) + ": flashing the loader at " + Printable(t.path) + " (" +
                      IdPair(t.ids) + ").");
        console_.Json(JsonLine({{"event", "port-start"},
                                {"port", t.port},
                                {"device", t.path},
                                {"vid", Hex4(t.ids.vendorId)},
                                {"pid", Hex4(t.ids.productId)}}));
    }
    void Finished(const line::PortResult& r) override {
        const std::string text = Printable(r.target.port) + ": " + Printable(r.message);
        if (r.code == kExitOk) {
            console_.Info(text);
        } else {
            console_.Error(text);
        }
        JsonValue o = {{"event", "port-result"}};
        // PortJson has no "event" key, so joining its fields leaves the event name in place.
        o.update(PortJson(r));
        console_.Json(JsonLine(o));
    }
    void Denied(const line::Target& t) override {
        console_.Error(
            Printable(t.port) + ": a loader is there, but this user may not open it" +
            (t.openError.message.empty() ? "" : " (" + Printable(t.openError.message) + ")") +
            "; it is flashed once it can be opened.");
        console_.Json(JsonLine({{"event", "port-denied"}, {"port", t.port}, {"device", t.path}}));
    }
    void Unplugged(const line::Target& t) override {
        console_.Info(Printable(t.port) + ": unplugged.");
        console_.Json(JsonLine({{"event", "port-unplugged"}, {"port", t.port}}));
    }
    void ReportFailed(const std::string& why) override {
        console_.Error("--report: a row could not be written (" + Printable(why) + ").");
        console_.Json(JsonLine({{"event", "report-failed"}, {"message", why}}));
    }

private:
    Console& console_;
};

// Progress: on a terminal one bar with every running port; otherwise a line per port at each
// quarter of its image (and a JSON event at each tenth).
class ProgressShow {
public:
    explicit ProgressShow(Console& console) : console_(console) {}

    // Expects the full list of running ports on each call, since a port left out is forgotten at
    // the end. Each port's percentage is compared with the last step told for it, so repeated
    // calls without progress print no new line or event.
    void Show(const std::vector<line::PortStatus>& running) {
        std::string bar;
        for (const auto& s : running) {
            const unsigned percent = line::PortPercent(s);
            bar += (bar.empty() ? "" : "  ") + Printable(s.target.port) + " " +
                   (s.phase == line::Phase::Burning ? std::string("burning")
                                                    : std::to_string(percent) + "%");
            const std::string key = s.target.path;
            auto& seen = shown_[key];
            // Integer division finds the quarter: 24 / 25 is 0 and stays silent, while a jump from
            // 20 to 60 gives one line for quarter 2. At 100 no line is printed here.
            if (percent / 25 > seen.quarter && percent < 100) {
                seen.quarter = percent / 25;
                console_.Info(Printable(line::ProgressLine(s)));
            }
            // Tenths do include 100. A jump from 9 to 35 gives a single event that carries 35, not
            // one for each tenth passed.
            if (percent / 10 > seen.tenth) {
                seen.tenth = percent / 10;
                console_.Json(JsonLine({{"event", "port-progress"},
                                        {"port", s.target.port},
                                        {"percent", percent},
                                        {"bytes_written", s.bytesWritten},
                                        {"bytes_skipped", s.bytesSkipped}}));
            }
        }
        // Ports no longer running start afresh on their next plug-in.
        std::erase_if(shown_, [&](const auto& entry) {
            return std::none_of(running.begin(), running.end(), [&](const line::PortStatus& s) {
                return s.target.path == entry.first;
            });
        });
        if (!bar.empty()) {
            console_.Bar(bar);
        }
    }

private:
    // The highest steps already told for one device path. Starting at zero keeps the stretch
    // before the first step silent.
    struct Seen {
        unsigned quarter = 0;
        unsigned tenth = 0;
    };
    Console& console_;
    std::map<std::string, Seen> shown_;
};

// What a file argument names now, told without opening anything but a regular file.
struct Named {
    FileKind kind = FileKind::Missing;
    std::optional<FileId> id;  // when it exists
};

// True means the name can be used: either a regular file, with its id filled in, or nothing yet,
// with the id left empty. On false, why holds a phrase that CheckFiles puts after the option and
// the name.
bool Look(const std::string& name, Named& named, std::string& why) {
    std::error_code error;
    if (!Examine(name, named.kind, error)) {
        why = "can't be used (" + Describe(error) + ")";
        return false;
    }
    if (named.kind == FileKind::Missing) {
        return true;
    }
    // Settled before the open below, because merely opening something else can have effects: a
    // FIFO, for one, can block until a writer comes.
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

// Two names of files that don't exist yet name the same one when their absolute forms are equal
// (without regard to case on Windows, whose file names ignore it).
bool SameNewFile(const std::string& a, const std::string& b) {
    std::error_code error;
    auto absolute = [&](const std::string& name) {
        std::wstring text = std::filesystem::weakly_canonical(std::filesystem::path(name), error)
                                .lexically_normal()
                                .wstring();
#if defined(_WIN32)
        for (auto& c : text) {
            c = static_cast<wchar_t>(std::towlower(c));
        }
#endif
        return text;
    };
    const std::wstring x = absolute(a);
    const std::wstring y = absolute(b);
    return !error && x == y;
}

// --report and --log, checked together before either is created or written: each must be a
// regular file or nothing yet, neither the image, and the log must not be the report (it is
// replaced from its first byte). A file reached through two names, a hard link included, is one.
int CheckFiles(const Options& options, const LoadedImage& image, Console& console,
               const char* command, Named& report) {
    // Returns what Finish returns, so a caller can pass it straight on. Adding 2 to option skips
    // the dashes: "--report" is stored under the key "report".
    const auto refuse = [&](const char* option, const std::string& name, const std::string& why) {
        return Finish(console, command, kExitFileError,
                      std::string(option) + " " + Printable(name) + ": " + Printable(why) + ".",
                      [&](JsonValue& o) { o[option + 2] = name; });
    };
    std::string why;
    // options.report must be set here; RunLine calls this function only when it is.
    if (!Look(*options.report, report, why)) {
        return refuse("--report", *options.report, why);
    }
    // A report that doesn't exist yet has no id and can't be the image, so it is not compared.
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
    // One existing file is enough to decide by id: if only the report exists, its id differs from
    // the log's empty one and the two are distinct. Two empty ids would compare equal and say
    // nothing, so then the paths are compared instead.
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

}  // namespace

// options.operand must hold the image name. Each early return lies before Watch and Start, so a
// failure up to there ends the command without any job having begun.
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
        // An id means that the file existed when CheckFiles looked.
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
    // report is still null here only if the file didn't exist at the check; one opened above is
    // not opened a second time.
    if (options.report && !report) {
        if (const int code = openReport(); code != kExitOk) {
            return code;
        }
    }
    // Refers into session, which must therefore keep its host for as long as the line runs.
    HidHost& host = *session.host;

    // Stays empty in watch mode, so the start event then gives 0 loaders.
    std::vector<LoaderInterface> loaders;
    if (!watch) {
        if (options.wait) {
            // Used only to learn that a loader has come. The scan below lists it again with any
            // others present by then, and if it has gone in the meantime the command ends with
            // kExitNoDevice.
            LoaderInterface first;
            if (const int code = Acquire(options, context, console, session, first);
                code != kExitOk) {
                return code;
            }
        }
        Scan scan = ScanLoaders(host);
        if (scan.loaders.empty()) {
            Diagnose(host, scan);
            return Finish(console, command, kExitNoDevice,
                          NoLoaderMessage(scan, std::nullopt, context),
                          [&](JsonValue& o) { o["interfaces"] = scan.interfaces; });
        }
        loaders = std::move(scan.loaders);
    }
    // The last look before the line exists. A later interrupt is handled in the loop below, where
    // jobs may already be running and have to be waited for.
    if (Interrupted(context)) {
        return Finish(console, command, kExitCancelled,
                      "Cancelled before any job began: nothing was written.");
    }

    // Covers the very bytes handed to the line; the same string goes to the console, the events,
    // the line's settings and the final result.
    const std::string sha256 = line::Sha256Hex(image.bytes);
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

    line::LineSettings settings;
    settings.rescanInterval = context.rescanInterval;
    settings.changes = WatchDeviceChanges(context, console, session);
    settings.safetyNetInterval = context.safetyNetInterval;
    settings.writeTimeout =
        std::chrono::duration<double>(options.writeTimeout.value_or(kDefaultWriteTimeout));
    settings.clock = context.clock;
    settings.startThread = context.startThread;
    // A plain pointer, null without --report. The unique_ptr above keeps ownership, so the report
    // must outlive the line.
    settings.report = report.get();
    settings.imageName = name;
    settings.imageSha256 = sha256;
    LineOutput output(console);
    // Optional so that it can be built inside the try and still live after it. Being declared
    // after image, report, session and output, it is destroyed before them, which it needs because
    // it is given pointers or references to such objects.
    std::optional<line::ProductionLine> productionLine;
    try {
        productionLine.emplace(host, image.bytes, settings, &output);
    } catch (const std::system_error& e) {
        // Neither Watch nor Start has been called yet, which is what lets the message say that
        // nothing was written.
        return Finish(
            console, command, kExitInternal,
            "A thread could not be started (" + Describe(e.code()) + "): nothing was written.");
    }
    line::ProductionLine& run = *productionLine;
    // In watch mode the line is handed no loaders; otherwise it gets exactly those of the scan
    // above.
    if (watch) {
        run.Watch();
    } else {
        for (const auto& loader : loaders) {
            run.Start(line::TargetOf(loader));
        }
    }
    ProgressShow progress(console);
    bool stopping = false;
    line::Tally shownTally;
    // Told of device changes (and so of Ctrl-C), a line with no job running sleeps until one
    // starts or something else happens; otherwise it looks every tick, to draw the progress.
    DeviceChanges::Subscription poke;
    if (settings.changes) {
        // poke is declared after productionLine and so is destroyed first. The callback holds a
        // reference to run and must not be called once run is gone.
        poke = settings.changes->Listen([&run] { run.Poke(); });
    }
    // Kept outside the lambda so that its value lasts from one WaitForActivity call to the next.
    std::uint64_t seen = 0;
    // True means the line has ended and stops the loop; false asks for another pass. Without a
    // change source it waits by kTick even when idle, as nothing would wake it for Ctrl-C.
    const auto wait = [&] {
        return settings.changes && run.CurrentTally().running == 0
                   ? run.WaitForActivity(context.safetyNetInterval, seen)
                   : run.WaitFor(kTick);
    };
    // The wait comes first, so a line that ends during it never reaches the body. Nothing after
    // the loop may therefore rely on progress or a tally having been shown.
    while (!wait()) {
        // The flag stays set after Ctrl-C, so stopping limits the request, the message and the
        // event to one time. The loop then goes on until the line itself has ended, which gives
        // running jobs time to reach their checkpoint.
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
        // Compared with the tally last shown, so that a pass every 100 ms prints only changes. The
        // last change may come as the loop ends and go unprinted; the closing message is made from
        // a fresh tally.
        if (watch && (tally.done != shownTally.done || tally.failed != shownTally.failed ||
                      tally.running != shownTally.running)) {
            shownTally = tally;
            console.Info("Tally: " + line::TallyLine(tally) + ".");
            console.Json(JsonLine({{"event", "tally"},
                                   {"done", tally.done},
                                   {"failed", tally.failed},
                                   {"in_progress", tally.running}}));
        }
    }
    // Ended before the table and the closing message, which must not run into the bar's line.
    console.EndBar();

    // Read only now that the line has ended, so that no job is still adding to them.
    std::vector<line::PortResult> results = run.Results();
    const line::Tally tally = run.CurrentTally();
    int code = run.ExitCode();
    // A failed scan keeps the line's own exit code even with no results, since then the line did
    // not simply stop early.
    if (watch && results.empty() && !run.ScanFailed()) {
        code = kExitOk;  // stopped before any loader came: nothing failed
    }
    if (!results.empty() && !console.json()) {
        // Printable is applied to a copy, as results must keep the raw names for the JSON below.
        // It comes before the table is built because the table is afterwards split at its line
        // breaks.
        std::vector<line::PortResult> shown = results;
        for (auto& r : shown) {
            r.target.port = Printable(r.target.port);
            r.message = Printable(r.message);
        }
        std::string table = line::ResultsTable(shown);
        // Each row, the last included, must end in a line break. Two rows of 2 characters make a
        // size of 6, and at goes 0, 3, 6 and stops. Without the final break, find would give npos,
        // and adding 1 would wrap at back to 0.
        for (std::size_t at = 0; at < table.size();) {
            const std::size_t end = table.find('\n', at);
            console.Info(std::string_view(table).substr(at, end - at));
            at = end + 1;
        }
    }
    const unsigned rowsLost = report ? report->RowsNotWritten() : 0;
    std::string message;
    // Tested first because a failed scan must not be told as a success, even when each job that
    // ran was done.
    if (run.ScanFailed()) {
        message = "The line stopped: it could no longer scan for loaders. " +
                  std::to_string(tally.done) + " done, " + std::to_string(tally.failed) +
                  " failed.";
    } else if (results.empty()) {
        message = "No loader was flashed.";
    } else if (tally.failed == 0) {
        message = std::to_string(tally.done) + " loader" + (tally.done == 1 ? "" : "s") +
                  " flashed and confirmed.";
        // Dropping the last character removes the full stop so that the sentence can go on: "3
        // loaders flashed and confirmed, but 1 row could not be written to the report." Lost rows
        // change the text here, not code.
        message = rowsLost == 0 ? "Done: " + message
                                : message.substr(0, message.size() - 1) + ", but " +
                                      RowsLost(rowsLost) + " could not be written to the report.";
    } else {
        // In watch mode the total counts attempts, as the same loader can come back and be flashed
        // again: "2 of 5 attempts failed; 3 done."
        message = std::to_string(tally.failed) + " of " + std::to_string(results.size()) +
                  (watch ? " attempts" : " loaders") + " failed; " + std::to_string(tally.done) +
                  " done.";
        if (rowsLost > 0) {
            message += " " + RowsLost(rowsLost) + " could not be written to the report.";
        }
    }
    return Finish(console, command, code, message, [&](JsonValue& o) {
        o["image"] = name;
        o["sha256"] = sha256;
        // Both report fields are left out without --report, so a count of 0 does mean that a
        // report was kept and lost no rows.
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
