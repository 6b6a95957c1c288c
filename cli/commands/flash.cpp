// flash: write an image into the loader, burn it and check its signature.

#include <cstdio>
#include <optional>

#include "cli/commands/line_run.h"
#include "cli/frame/commands.h"
#include "cli/frame/image_file.h"
#include "cli/frame/json.h"
#include "cli/frame/result.h"
#include "cli/session/loader_session.h"
#include "cli/views/flash_progress.h"
#include "image/image.h"
#include "job/supervised_job.h"
#include "job/watchdog.h"

namespace vantor::cli {
namespace {

// Ends flash before its job: nothing has been written to the loader.
int NotStarted(Console& console, const LoaderInterface& loader, int code,
               const std::string& message) {
    // For the exits where a loader was chosen but no job ran, whatever the exit code. The three
    // burn and signature fields are fixed at false, so a JSON reader finds them here as in the
    // result of a job that ran.
    return Finish(console, "flash", code, message, [&](JsonValue& o) {
        o["outcome"] = "not-started";
        o["device"] = loader.path;
        o["burn_sent"] = false;
        o["burn_delivered"] = false;
        o["signature_confirmed"] = false;
    });
}

// "Loader: PATH (VID:PID), firmware "VERSION"": what is in the loader before the job.
std::string LoaderLine(const LoaderInterface& loader, const std::optional<std::string>& version) {
    std::string loaderLine =
        "Loader: " + Printable(loader.path) + " (" + IdPair(loader.attributes) + "), firmware ";
    if (version) {
        // Appended, not concatenated: GCC 12 takes "\"" + text for an overlapping copy.
        loaderLine.append(1, '"').append(Printable(*version)).append(1, '"');
    } else {
        // The line so far ends in "firmware ", so a loader that gave no version reads "firmware
        // version: no answer", without quotes.
        loaderLine.append("version: no answer");
    }
    return loaderLine;
}

// The image about to be written, and in JSON the job's start.
void ShowImage(Console& console, const LoaderInterface& loader,
               const std::optional<std::string>& version, const std::string& name,
               const LoadedImage& image, const char* signatureText) {
    // DescribeRead may have nothing to say of how the file was read; the parentheses are then left
    // out and not printed empty.
    const std::string read = DescribeRead(image);
    console.Info("Image: " + Printable(name) + (read.empty() ? "" : " (" + read + ")") + ", " +
                 std::to_string(image.bytes.size()) + " bytes, signature " + signatureText);
    // A loader that gave no version has an empty "firmware" here, so the key is present in every
    // start event.
    console.Json(JsonLine({{"event", "start"},
                           {"device", loader.path},
                           {"vid", Hex4(loader.attributes.vendorId)},
                           {"pid", Hex4(loader.attributes.productId)},
                           {"firmware", version.value_or("")},
                           {"image", name},
                           {"format", std::string(FormatKeyword(image.format))},
                           {"length", image.bytes.size()},
                           {"signature", signatureText}}));
}

// What the watchdog tells of the job, as lines and JSON events.
class WatchLines : public job::WatchEvents {
public:
    explicit WatchLines(Console& console) : console_(console) {}
    // The methods of this class only report. None of them cancels anything, so changing a message
    // here does not change how the job ends.
    void Removed(const job::Target&) override {
        console_.Info("The loader was removed.");
        console_.Json(JsonLine({{"event", "device"}, {"connected", false}}));
    }
    void WriteTimedOut(const job::Target&) override {
        console_.Info("No block could be written for the write timeout: ending the job.");
        console_.Json(JsonLine({{"event", "cancel"}, {"reason", "write-timeout"}}));
    }
    void Interrupted() override {
        console_.Info("Cancelling: the job ends at its next checkpoint.");
        console_.Json(JsonLine({{"event", "cancel"}, {"reason", "interrupt"}}));
    }

private:
    // Held by reference: the console has to outlive this object. RunFlash meets that, as its
    // console belongs to the caller.
    Console& console_;
};

// The job's watch: told of device changes when the system can tell them, and of Ctrl-C.
job::WatchSettings WatchFor(CliContext& context, Console& console, Session& session,
                            double writeTimeout) {
    job::WatchSettings watch;
    // The source of changes is made from the session, so the session must be open by the time the
    // watch is set up.
    watch.changes = WatchDeviceChanges(context, console, session);
    watch.rescanInterval = context.rescanInterval;
    watch.safetyNetInterval = context.safetyNetInterval;
    // The option is a plain number of seconds, so 2.5 becomes two and a half seconds without
    // rounding. JobFor converts the same value in the same way, which keeps the watchdog and the
    // job on one limit.
    watch.writeTimeout = std::chrono::duration<double>(writeTimeout);
    watch.clock = context.clock;
    watch.startThread = context.startThread;
    // Expected to be woken by the source of changes at Ctrl-C too (as the system's is); one that
    // isn't leaves Ctrl-C to be seen at the slow timer.
    watch.interrupted = [&context] { return Interrupted(context); };
    return watch;
}

// The job, told at length: flash's one loader.
job::JobSettings JobFor(const CliContext& context, double writeTimeout, const char* signatureText) {
    // The ready callback is not set here. RunFlash adds it afterwards, because it needs the
    // loader, the image and the console.
    job::JobSettings settings;
    settings.wording = job::Wording::Flash;
    settings.signature = signatureText;
    settings.writeTimeout = std::chrono::duration<double>(writeTimeout);
    settings.clock = context.clock;
    return settings;
}

// The result object's fields for a job that ran.
void FlashResult(JsonValue& o, const job::JobResult& end, const LoaderInterface& loader,
                 const std::string& name, const LoadedImage& image, const char* signatureText) {
    const DownloadDetails& details = end.details;
    // Whatever is neither Finished nor Stopped is reported as "aborted", so an outcome added to
    // the enum later would land there too.
    o["outcome"] = end.outcome == DownloadOutcome::Finished  ? "finished"
                   : end.outcome == DownloadOutcome::Stopped ? "stopped"
                                                             : "aborted";
    o["burn_sent"] = details.burnSent;
    o["burn_delivered"] = details.burnDelivered;
    // A matching signature counts only together with a delivered burn. If the match was seen but
    // the burn was not delivered, this is false.
    o["signature_confirmed"] = details.signatureMatched && details.burnDelivered;
    o["signature"] = signatureText;
    o["signature_polls"] = details.signaturePolls;
    o["signature_answers"] = details.signatureAnswers;
    o["device"] = loader.path;
    o["image"] = name;
    o["length"] = image.bytes.size();
    o["bytes_written"] = end.bytesWritten;
    o["bytes_skipped"] = end.bytesSkipped;
    o["blocks_written"] = details.blocksWritten;
    o["blocks_skipped"] = details.blocksSkipped;
    o["write_retries"] = details.writeRetries;
    // Rounds to milliseconds: 12.34567 becomes 12345.67, then 12346, then 12.346.
    o["seconds"] = std::round(end.seconds * 1000) / 1000;
}

// Goes from the cheapest refusal to the costliest: options, image, session, loader, and only then
// the threads and the job. A failure up to the start of the job leaves the loader unwritten. Once
// a loader is chosen, most early exits go through NotStarted so that the JSON says so explicitly.
int RunFlash(const Options& options, CliContext& context, Console& console) {
    const auto usage = [&](const std::string& why) {
        return Finish(console, "flash", kExitUsage,
                      "vantor-cli: " + why + "\nTry 'vantor-cli --help'.");
    };
    // Has to come before the checks of --report and the record options below: those are allowed
    // with --all, and this branch returns before they are reached.
    if (options.all) {
        if (options.device) {
            return usage("--device and --all exclude each other: --all flashes every loader");
        }
        return RunLine(options, context, console, false);
    }
    if (options.report) {
        return usage("--report goes with --all (or watch)");
    }
    if (options.record || options.noRecord || options.serial || options.job || options.station) {
        return usage(
            "the station record (--record, --no-record, --serial, --job, --station) "
            "goes with --all (or watch)");
    }
    const std::string& name = *options.operand;
    // A bad image is refused before any device is looked at, let alone written to.
    const LoadedImage image = LoadImage(name, options.read);
    if (!image.ok) {
        return Finish(console, "flash", kExitBadImage, Printable(image.error),
                      [&](JsonValue& o) { o["image"] = name; });
    }
    // Declared ahead of the loader, the watchdog and the job because they use its host. Locals are
    // destroyed in reverse order, so the session goes after them on every return.
    Session session;
    // OpenSession gives a refusal when it fails and nothing when the session is open, so
    // session.host may be dereferenced only after this test.
    if (const auto refused =
            OpenSession(WantedSession(options), context, console, session, &image)) {
        return Finish(console, "flash", *refused);
    }
    HidHost& host = *session.host;
    const Acquired acquired = Acquire({options.device, options.wait}, context, console, session);
    if (!acquired.loader) {
        return Finish(console, "flash", acquired.refusal);
    }
    // Refers into acquired, which must therefore stay in place until the function returns.
    const LoaderInterface& loader = *acquired.loader;
    const char* const cancelledBefore =
        "Cancelled before the job began: nothing was written to the loader.";
    // Catches a Ctrl-C that came while waiting for the loader, before any thread is started. The
    // ready callback below looks again, for one that comes while the loader is being opened.
    if (Interrupted(context)) {
        return NotStarted(console, loader, kExitCancelled, cancelledBefore);
    }
    // "0x", eight digits and the closing zero take 11 bytes, so 16 are enough. The %08X keeps
    // leading zeros: 0xABCD is shown as 0x0000ABCD. Later code gets a pointer to this buffer,
    // which lives until RunFlash returns.
    char signatureText[16];
    std::snprintf(signatureText, sizeof signatureText, "0x%08X", ImageSignature(image.bytes));

    FlashProgress progress(console, image.bytes, context.clock);
    // Declared before the watchdog, which keeps a pointer to it, so that it is destroyed after the
    // watchdog even when the function returns early.
    WatchLines lines(console);
    const double writeTimeout = options.writeTimeout.value_or(job::kDefaultWriteTimeout);
    // Optional so that the watchdog can be built inside the try block, where a failure to start a
    // thread is caught, and still live on after it.
    std::optional<job::Watchdog> watchdog;
    std::shared_ptr<job::WatchedJob> watched;
    try {
        watchdog.emplace(host, WatchFor(context, console, session, writeTimeout), &lines);
        watched = watchdog->Watch(job::TargetOf(loader), progress.progress());
        progress.StartDrawing(context.startThread);
    } catch (const std::system_error& e) {
        // Returning here also guarantees that the watchdog and the watched job are set when they
        // are dereferenced for the job below.
        return NotStarted(console, loader, kExitInternal,
                          "A thread could not be started (" + Describe(e.code()) +
                              "): nothing was written to the loader.");
    }
    job::JobSettings settings = JobFor(context, writeTimeout, signatureText);
    // Called with the loader's version, or with none when it did not answer. Returning false keeps
    // the job from beginning, and the run then ends in the jobRan test below. The captures are
    // references to locals of RunFlash, so the settings must not be used after it returns.
    settings.ready = [&](const std::optional<std::string>& version) {
        // As the dialog does before a job: show what is in the loader now.
        console.Info(LoaderLine(loader, version));
        // Ctrl-C while the loader was opened or asked its version: the job must not begin at all.
        if (Interrupted(context)) {
            return false;
        }
        // Comes after the look for Ctrl-C, so a run cancelled at this point has shown the loader's
        // line but sends no "start" event in the JSON.
        ShowImage(console, loader, version, name, image, signatureText);
        return true;
    };
    const job::JobResult end =
        job::RunSupervisedJob({host, image.bytes, *watchdog, *watched, progress}, settings);
    // The drawing is finished, and the watchdog let go and stopped, before any of the exits below
    // prints its result. This is done however the job ended, so a new exit belongs after these
    // three lines.
    progress.Finish();
    watchdog->Release(watched);
    watchdog->Stop();
    // Tested before jobRan, since a loader that could not be opened has a refusal of its own, with
    // a more exact reason than the general "not-started" result.
    if (end.openFailed) {
        return Finish(console, "flash", OpenRefusal(context, loader, *end.openFailed));
    }
    // Reached for example when the ready callback returned false. The details of the job mean
    // nothing then, so FlashResult is not used.
    if (!end.jobRan) {
        return NotStarted(console, loader, end.code, end.message);
    }
    // The exit code and message are the job's own, so this one call reports success, cancelling
    // and failure alike.
    return Finish(console, "flash", end.code, end.message,
                  [&](JsonValue& o) { FlashResult(o, end, loader, name, image, signatureText); });
}

}  // namespace

// Gives the const below external linkage, which the table in cli/commands.cpp needs to take its
// address.
extern const Command kFlashCommand;
const Command kFlashCommand = {
    "flash",
    "write IMAGE (raw, Intel HEX, S-record or ELF), burn it\n"
    "and check its signature",
    "Writes IMAGE into the loader in 60-byte blocks, leaving out blocks that are all\n"
    "0xFF, orders the burn, and polls the loader up to three times for a signature\n"
    "equal to the image's first four bytes. Images over 16 MiB, empty ones,\n"
    "unreadable ones and malformed ones are refused before anything is sent. A last\n"
    "block shorter than 60 bytes is padded with 0xFF.\n"
    "\n"
    "IMAGE is a raw image or an Intel HEX, S-record or ELF file, told by its content\n"
    "(--format forces one); the program says which it read. Each byte goes to its\n"
    "address less --base, gaps are erased (0xFF) and cost no block.\n"
    "\n"
    "Ctrl-C (or SIGTERM, SIGHUP) ends the job at its next checkpoint (after the\n"
    "block being written) and says whether the burn command was sent; a second one\n"
    "quits at once. The job also ends when the loader is removed, or when no block\n"
    "could be written for --write-timeout seconds. When standard output is closed\n"
    "(| head) the job still runs to its end. --log must name a new or regular file\n"
    "other than the image.\n"
    "\n"
    "With --all, every loader present is flashed at once, each with its own job: a\n"
    "line per loader's USB port for its start, progress and end, then a results\n"
    "table. The exit code is 0 only when every loader confirmed its signature,\n"
    "otherwise the worst of their codes; 8 when every loader was confirmed but a\n"
    "--report row could not be written (the last line says how many). --json gives\n"
    "each loader's own code in the result's \"loaders\". --report FILE.csv appends a\n"
    "row per loader (see watch), and each loader gets its row in the station's\n"
    "record, with its serial number when --serial is given (see watch).",
    "IMAGE",
    kDeviceOptions | kOptWriteTimeout | kOptAll | kOptReport | kRecordOptions | kImageOptions,
    RunFlash,
};

}  // namespace vantor::cli
