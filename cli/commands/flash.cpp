// flash: write an image into the loader, burn it and check its signature.

#include <cstdio>
#include <optional>

#include "cli/frame/commands.h"
#include "cli/frame/image_file.h"
#include "cli/job_watch.h"
#include "cli/commands/line_run.h"
#include "cli/frame/result.h"
#include "cli/session/loader_session.h"
#include "image/image.h"
#include "job/watch_rules.h"
#include "job/verdict.h"

namespace vantor::cli {
namespace {

// Ends flash before its job: nothing has been written to the loader.
int NotStarted(Console& console, const LoaderInterface& loader, int code,
               const std::string& message) {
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
        loaderLine.append("version: no answer");
    }
    return loaderLine;
}

// The image about to be written, and in JSON the job's start.
void ShowImage(Console& console, const LoaderInterface& loader,
               const std::optional<std::string>& version, const std::string& name,
               const LoadedImage& image, const char* signatureText) {
    const std::string read = DescribeRead(image);
    console.Info("Image: " + Printable(name) + (read.empty() ? "" : " (" + read + ")") + ", " +
                 std::to_string(image.bytes.size()) + " bytes, signature " + signatureText);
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

// The result object's fields for a job that ran.
void FlashResult(JsonValue& o, const job::JobEnd& end, const LoaderInterface& loader,
                 const std::string& name, const LoadedImage& image, const char* signatureText,
                 const FlashProgress& progress, double seconds) {
    const DownloadDetails& details = end.details;
    o["outcome"] = end.outcome == DownloadOutcome::Finished  ? "finished"
                   : end.outcome == DownloadOutcome::Stopped ? "stopped"
                                                             : "aborted";
    o["burn_sent"] = details.burnSent;
    o["burn_delivered"] = details.burnDelivered;
    o["signature_confirmed"] = details.signatureMatched && details.burnDelivered;
    o["signature"] = signatureText;
    o["signature_polls"] = details.signaturePolls;
    o["signature_answers"] = details.signatureAnswers;
    o["device"] = loader.path;
    o["image"] = name;
    o["length"] = image.bytes.size();
    o["bytes_written"] = progress.BytesWritten();
    o["bytes_skipped"] = progress.BytesSkipped();
    o["blocks_written"] = details.blocksWritten;
    o["blocks_skipped"] = details.blocksSkipped;
    o["write_retries"] = details.writeRetries;
    o["seconds"] = std::round(seconds * 1000) / 1000;
}

int RunFlash(const Options& options, CliContext& context, Console& console) {
    const auto usage = [&](const std::string& why) {
        return Finish(console, "flash", kExitUsage,
                      "vantor-cli: " + why + "\nTry 'vantor-cli --help'.");
    };
    if (options.all) {
        if (options.device) {
            return usage("--device and --all exclude each other: --all flashes every loader");
        }
        return RunLine(options, context, console, false);
    }
    if (options.report) {
        return usage("--report goes with --all (or watch)");
    }
    const std::string& name = *options.operand;
    // A bad image is refused before any device is looked at, let alone written to.
    const LoadedImage image = LoadImage(name, options.read);
    if (!image.ok) {
        return Finish(console, "flash", kExitBadImage, Printable(image.error),
                      [&](JsonValue& o) { o["image"] = name; });
    }
    Session session;
    if (const int code = OpenSession(options, context, console, session, &image); code != kExitOk) {
        return code;
    }
    HidHost& host = *session.host;
    const Acquired acquired = Acquire({options.device, options.wait}, context, console, session);
    if (!acquired.loader) {
        return Finish(console, "flash", acquired.refusal);
    }
    const LoaderInterface& loader = *acquired.loader;
    const char* const cancelledBefore =
        "Cancelled before the job began: nothing was written to the loader.";
    if (Interrupted(context)) {
        return NotStarted(console, loader, kExitCancelled, cancelledBefore);
    }
    LoaderDevice device(host);
    if (const auto refused = OpenLoader(context, loader, device)) {
        return Finish(console, "flash", *refused);
    }
    // As the dialog does before a job: show what is in the loader now.
    const auto version = FirmwareVersion(device);
    console.Info(LoaderLine(loader, version));
    // Ctrl-C while the loader was opened or asked its version: the job must not begin at all.
    if (Interrupted(context)) {
        return NotStarted(console, loader, kExitCancelled, cancelledBefore);
    }
    char signatureText[16];
    std::snprintf(signatureText, sizeof signatureText, "0x%08X", ImageSignature(image.bytes));
    ShowImage(console, loader, version, name, image, signatureText);

    JobFlags flags;
    flags.connected.store(true);
    flags.cancel.store(false);
    flags.running.store(true);
    FlashProgress progress(console, image.bytes, context.clock);
    // A block that keeps failing is retried after a short pause, not as fast as the machine goes.
    const DownloadJob job{image.bytes, device, flags, progress, RetryBackoff};
    const double writeTimeout = options.writeTimeout.value_or(job::kDefaultWriteTimeout);
    job::JobEnd end;
    {
        std::optional<JobWatch> watch;
        DeviceChanges* changes = WatchDeviceChanges(context, console, session);
        try {
            watch.emplace(context, console, host, loader, flags, progress,
                          std::chrono::duration<double>(writeTimeout), changes);
            progress.StartDrawing(context.startThread);
        } catch (const std::system_error& e) {
            return NotStarted(console, loader, kExitInternal,
                              "A thread could not be started (" + Describe(e.code()) +
                                  "): nothing was written to the loader.");
        }
        end.outcome = RunDownloadJobReportingFailure(job, end.details, end.failure);
        progress.Finish();
        watch->Stop();
        end.cause = watch->cause();
        end.watchFailure = watch->failure();
    }
    end.removed = !flags.connected.load();
    end.writeTimeoutSeconds = writeTimeout;
    end.bytesWritten = progress.BytesWritten();
    const double seconds =
        std::chrono::duration<double>(context.clock() - progress.Started()).count();
    end.account = job::JobAccount{signatureText, seconds};
    const job::Verdict verdict = job::Judge(end);
    return Finish(console, "flash", verdict.code, verdict.message, [&](JsonValue& o) {
        FlashResult(o, end, loader, name, image, signatureText, progress, seconds);
    });
}

}  // namespace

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
    "row per loader (see watch).",
    "IMAGE",
    kDeviceOptions | kOptWriteTimeout | kOptAll | kOptReport | kImageOptions,
    RunFlash,
};

}  // namespace vantor::cli
