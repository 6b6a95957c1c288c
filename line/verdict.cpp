/*
 * Judges how a loader's job ended and gives it an exit code and a sentence. Judge tests the
 * evidence in a fixed order and the first match decides. WorstCode reduces the codes of several
 * loaders to one, and LineExitCode also weighs in report rows that could not be written.
 */
#include "line/verdict.h"

#include <algorithm>
#include <cstdio>

namespace vantor::line {

// A value outside Code, such as 2, gives "error".
const char* ResultName(int code) {
    switch (code) {
        case kOk:
            return "ok";
        case kNotConfirmed:
            return "not-confirmed";
        case kNoDevice:
            return "no-device";
        case kNoPermission:
            return "no-permission";
        case kBadImage:
            return "bad-image";
        case kDeviceFailed:
            return "device-failed";
        case kCancelled:
            return "cancelled";
        case kFileError:
            return "file-error";
        case kInternal:
            return "internal";
        default:
            return "error";
    }
}

int WorstCode(std::span<const int> codes) {
    // An empty run must not pass for success, and max_element would return an end iterator that
    // can't be dereferenced.
    if (codes.empty()) {
        return kNoDevice;
    }
    // The numeric order of Code is the order of severity: 0, 6 and 1 give 6. A new code's value
    // therefore sets its rank.
    return *std::max_element(codes.begin(), codes.end());
}

int LineExitCode(std::span<const int> codes, unsigned rowsNotWritten) {
    const int worst = WorstCode(codes);
    // Unwritten rows count only when every loader is ok: codes 0 and 0 with one row missing give
    // 8, codes 0 and 6 still give 6.
    return worst == kOk && rowsNotWritten > 0 ? kFileError : worst;
}

std::string Bytes(std::uint64_t n) {
    char text[32];
    if (n < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(n));
    } else if (n < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", double(n) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.2f MiB", double(n) / (1024.0 * 1024));
    }
    return text;
}

Verdict Judge(const JobEnd& end) {
    const DownloadDetails& d = end.details;
    const std::string written = Bytes(end.bytesWritten);
    const std::string gone = end.removed ? " The loader was removed." : "";
    // What the loader was left with, after any reason the job ended.
    std::string left;
    // Each variant starts with a space because it is appended to a finished sentence.
    if (!d.burnSent) {
        left = " The burn command was not sent (" + written + " had been written).";
    } else if (!d.burnDelivered) {
        left = " The burn command was not delivered.";
    } else {
        left = d.signatureAnswers == 0
                   ? " The burn command had been sent; the signature was not checked."
                   : " The burn command had been sent; " + PollsAnsweredText(d) + ".";
    }
    const std::string lost = "Device lost: the loader stopped answering after the burn.";
    char text[200];
    // Every path in this block returns, so the tests after it see only jobs that did not finish.
    if (end.outcome == DownloadOutcome::Finished) {
        // A burn that never reached the loader confirms nothing, whatever the polls said.
        if (!d.burnDelivered) {
            return {kDeviceFailed, "Burn failed: the burn command was not delivered (" + written +
                                       " had been written)." + gone};
        }
        // A matched signature stands even if the loader has been removed since, so the removal is
        // not mentioned.
        if (d.signatureMatched) {
            return {kOk, "Done: " + written + " written, signature confirmed."};
        }
        // Tested before the lost case, so a loader that never answered is not described as one
        // that stopped answering.
        if (d.signatureAnswers == 0) {
            return {kDeviceFailed, "No answer: the loader did not answer after the burn." + gone};
        }
        if (LostDuringPolls(d)) {
            return {kDeviceFailed, lost + left + gone};
        }
        std::snprintf(text, sizeof text,
                      "Burned, but the loader did not confirm the signature after %u polls.",
                      d.signaturePolls);
        return {kNotConfirmed, text};
    }
    // A failure of the program itself comes before the device tests, so it is not blamed on the
    // loader.
    if (!end.failure.empty()) {
        return {kInternal, end.failure + left};
    }
    if (d.imageRefused) {
        return {kBadImage,
                "The image does not fit the loader's 16 MiB address space; nothing was sent."};
    }
    // Removal outranks the stop cause: a job stopped after its loader had gone ends as 6, not 7.
    if (end.removed || d.deviceReplaced) {
        return {kDeviceFailed, "Device lost: the loader was removed." + left};
    }
    if (LostDuringPolls(d)) {
        return {kDeviceFailed, lost + left};
    }
    switch (end.cause) {
        case StopCause::WriteTimeout:
            std::snprintf(text, sizeof text,
                          "Write failed: no block could be written for %g s while the loader "
                          "stayed present.",
                          end.writeTimeoutSeconds);
            return {kDeviceFailed, text + left};
        case StopCause::Stopped:
            return {kCancelled, "Cancelled." + left};
        case StopCause::Failed:
            return {kInternal, "The job could no longer be watched and was ended." + left};
        // With no outside cause, the general verdict below applies.
        case StopCause::None:
            break;
    }
    return {kDeviceFailed, "The job ended early." + left};
}

}  // namespace vantor::line
