/*
 * Turns the facts of a job's end into an exit code and a message. Judge sends a finished download
 * to JudgeFinished, which weighs the burn and the signature polls; other ends go through a chain
 * of causes where the first match wins. Left is worked out beforehand and tells how far the burn
 * had come. The order of the tests matters: moving one changes the code for a job with several
 * causes.
 */
#include "job/verdict.h"

#include <algorithm>
#include <cstdio>

#include "job/bytes.h"

namespace vantor::job {

namespace {

const char* const kLost = "Device lost: the loader stopped answering after the burn.";

// What the loader was left with, after any reason the job ended.
std::string Left(const JobEnd& end, const std::string& written) {
    const DownloadDetails& d = end.details;
    // The tests follow the burn's own steps, sent, delivered, answered, so each sentence can rely
    // on the steps before it.
    if (!d.burnSent) {
        return " The burn command was not sent (" + written + " had been written).";
    }
    if (!d.burnDelivered) {
        return end.account ? " Burn failed: the burn command was not delivered."
                           : " The burn command was not delivered.";
    }
    return d.signatureAnswers == 0
               ? " The burn command had been sent; the signature was not checked."
               : " The burn command had been sent; " + PollsAnsweredText(d) + ".";
}

// A job that ran to its own end: what the burn and the polls say.
Verdict JudgeFinished(const JobEnd& end, const std::string& written, const std::string& left) {
    const DownloadDetails& d = end.details;
    // Null stands for the short wording; otherwise it points into end, which outlives the call.
    const JobAccount* const account = end.account ? &*end.account : nullptr;
    const std::string gone = end.removed ? " The loader was removed." : "";
    // " 0x1234ABCD" where the signature is named.
    const std::string signature = account ? " " + account->signature : "";
    char text[256];
    // A burn that never reached the loader confirms nothing, whatever the polls said.
    if (!d.burnDelivered) {
        return {kExitDeviceFailed, "Burn failed: the burn command was not delivered (" + written +
                                       " had been written)." + gone};
    }
    // A confirmed signature settles it: a loader removed afterwards still gives kExitOk, and the
    // removal is not mentioned.
    if (d.signatureMatched) {
        if (!account) {
            return {kExitOk, "Done: " + written + " written, signature confirmed."};
        }
        // snprintf cuts the text at 255 characters, so a long signature shortens the message
        // instead of overrunning the buffer.
        std::snprintf(text, sizeof text,
                      "Done: %s written in %llu blocks, %llu erased blocks left out, "
                      "signature %s confirmed (%.1f s).",
                      written.c_str(), static_cast<unsigned long long>(d.blocksWritten),
                      static_cast<unsigned long long>(d.blocksSkipped), account->signature.c_str(),
                      account->seconds);
        return {kExitOk, text};
    }
    // No answer at all is a device failure. kExitNotConfirmed below is left for a loader that did
    // answer and was not lost during the polls.
    if (d.signatureAnswers == 0) {
        const std::string polls =
            account ? " (" + std::to_string(d.signaturePolls) + " signature polls failed)" : "";
        return {kExitDeviceFailed,
                "No answer: the loader did not answer after the burn" + polls + "." + gone};
    }
    if (LostDuringPolls(d)) {
        return {kExitDeviceFailed, kLost + left + gone};
    }
    // In the short wording signature is empty and the %s vanishes; otherwise it brings its own
    // leading space, as in "the signature 0x1234ABCD after 5 polls."
    std::snprintf(text, sizeof text,
                  "Burned, but the loader did not confirm the signature%s after %u polls.",
                  signature.c_str(), d.signaturePolls);
    return {kExitNotConfirmed, text};
}

}  // namespace

Verdict Judge(const JobEnd& end) {
    const DownloadDetails& d = end.details;
    const std::string written = FormatBytes(static_cast<double>(end.bytesWritten));
    const std::string left = Left(end, written);
    if (end.outcome == DownloadOutcome::Finished) {
        return JudgeFinished(end, written, left);
    }
    char text[256];
    // A failure inside the job outranks the rest, so it gives kExitInternal even when the loader
    // was removed as well.
    if (!end.failure.empty()) {
        return {kExitInternal, end.failure + left};
    }
    if (d.imageRefused) {
        // The image is refused before any job where it is read; the job's own check is the last
        // word.
        return {kExitBadImage,
                "The image does not fit the loader's 16 MiB address space; nothing was sent."};
    }
    // Tested before the stop's cause: a loader pulled out while the job is being cancelled ends
    // with kExitDeviceFailed, not kExitCancelled.
    if (end.removed || d.deviceReplaced) {
        return {kExitDeviceFailed, "Device lost: the loader was removed." + left};
    }
    if (LostDuringPolls(d)) {
        return {kExitDeviceFailed, kLost + left};
    }
    switch (end.cause) {
        case StopCause::WriteTimeout:
            // %g drops needless zeros: a timeout of 30.0 reads "30 s" and one of 2.5 reads "2.5
            // s".
            std::snprintf(text, sizeof text,
                          "Write failed: no block could be written for %g s while the loader "
                          "stayed present.",
                          end.writeTimeoutSeconds);
            return {kExitDeviceFailed, text + left};
        case StopCause::Stopped:
            return {kExitCancelled, "Cancelled." + left};
        case StopCause::Failed:
            return {kExitInternal,
                    "The job could no longer be watched" +
                        (end.watchFailure.empty() ? "" : " (" + end.watchFailure + ")") +
                        " and was ended." + left};
        case StopCause::None:
            break;
    }
    // Reached when the download did not finish and none of the causes above explains it.
    return {kExitDeviceFailed, "The job ended early." + left};
}

}  // namespace vantor::job
