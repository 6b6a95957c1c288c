#include "download/download_job.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include "image/image.h"
#include "image/patched_blocks.h"
#include "platform/pause.h"

namespace vantor {
namespace {

constexpr unsigned kVerificationPolls = 3;
constexpr auto kPollPause = std::chrono::milliseconds(10);

// A checkpoint. The connected flag goes first: after an unplug the cancel flag says nothing more.
// Handles that a scan replaced with another loader's, or with a replugged one's, are the job's
// device gone just as surely, though connected stays true.
bool MustStop(const DownloadJob& job, LoaderBinding& bound, DownloadDetails& d) {
    if (!job.flags.connected.load()) {
        return true;
    }
    if (!StillBound(job.device, bound)) {
        d.deviceReplaced = true;
        return true;
    }
    return job.flags.cancel.load();
}

}  // namespace

bool LostDuringPolls(const DownloadDetails& details) {
    return details.burnSent && !details.signatureMatched &&
           details.signatureAnswers < details.signaturePolls;
}

std::string PollsAnsweredText(const DownloadDetails& details) {
    return std::to_string(details.signatureAnswers) + " of " +
           std::to_string(details.signaturePolls) + " signature polls answered" +
           (details.signatureAnswers > 0 && !details.signatureMatched
                ? ", none with the image's signature"
                : "");
}

std::chrono::microseconds RetryBackoffFor(std::uint64_t failures) {
    constexpr std::chrono::microseconds kFirst{25};
    constexpr std::chrono::microseconds kCap{400};
    if (failures == 0) {
        return std::chrono::microseconds(0);
    }
    // 25 us doubled failures-1 times reaches the cap at the fifth failure; no shift past that.
    const unsigned doublings = static_cast<unsigned>(std::min<std::uint64_t>(failures - 1, 5));
    return std::min(kFirst * (1 << doublings), kCap);
}

void RetryBackoff(std::uint64_t failures) {
    platform::ShortPause(RetryBackoffFor(failures));
}

DownloadOutcome DownloadImage(const DownloadJob& job, DownloadDetails* details) {
    DownloadDetails local;
    DownloadDetails& d = details ? *details : local;
    d = DownloadDetails{};

    const std::span<const std::uint8_t> image = job.image;
    // Null unless there is something laid over the image: without patches each block costs what
    // it always has, one test of this pointer more.
    const PatchedBlocks* patches = job.patches && !job.patches->Empty() ? job.patches : nullptr;
    if (patches ? !ImageFitsDevice(image, *patches) : !ImageFitsDevice(image)) {
        // Bytes from 16 MiB on would travel to the low 24 bits of their address and overwrite the
        // start of the flash. Refused before the first report, so the device keeps what it had.
        d.imageRefused = true;
        return DownloadOutcome::Aborted;
    }

    // The device this job writes to, for its whole run: whatever a scan does meanwhile, every
    // report goes through these handles.
    LoaderBinding bound = job.device.Binding();

    job.events.Advanced(STATE_DOWNLOADING, 0);
    job.device.expectedAddress.store(kNoExpectedAddress);
    const std::uint32_t signature =
        patches ? ImageSignature(image, *patches) : ImageSignature(image);

    // The last block of an image whose length is no multiple of 60 is padded with erased bytes;
    // the image itself is never read past its end.
    for (ImageBlock block : ImageBlocks(image)) {
        if (patches) {
            if (const auto* patched = patches->Find(block.index)) {
                // A serial makes an erased block one to write, and could make one erased.
                block.bytes = *patched;
                block.erased = IsErasedBlock(block.bytes);
            }
        }
        if (block.erased) {
            ++d.blocksSkipped;
            continue;
        }
        // ImageFitsDevice keeps every offset below 2^24, well inside the signed 32-bit address.
        const auto address = static_cast<std::int32_t>(block.address);
        // No limit: a failing block is retried until it goes through or a checkpoint ends the
        // job; the caller's pause, if any, comes between the attempts.
        std::uint64_t failures = 0;
        while (!WriteBlock(job.device, bound, address, block.bytes)) {
            if (MustStop(job, bound, d)) {
                return DownloadOutcome::Aborted;
            }
            ++d.writeRetries;
            if (job.retryPause) {
                job.retryPause(++failures);
            }
        }
        ++d.blocksWritten;
        job.events.Advanced(STATE_DOWNLOADING, address);
        if (MustStop(job, bound, d)) {
            return DownloadOutcome::Aborted;
        }
    }
    if (MustStop(job, bound, d)) {
        return DownloadOutcome::Aborted;
    }

    d.burnSent = true;
    d.burnDelivered = SendBurnCommandDelivered(job.device, bound);
    job.events.Advanced(STATE_BURNING, 0);

    // A miss ends in the finished state all the same: the device gives no other verdict.
    for (unsigned poll = 0; poll < kVerificationPolls; ++poll) {
        const auto pauseStart = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kPollPause);
        d.pauseTime += std::chrono::steady_clock::now() - pauseStart;
        ++d.signaturePolls;
        // A failed fetch reads as 0xFFFFFFFF, which is also the signature of any image that starts
        // erased; only an answer the device actually gave may confirm the burn.
        const std::optional<std::uint32_t> answer = FetchSignature(job.device, bound);
        if (answer) {
            ++d.signatureAnswers;
        }
        if (answer == signature) {
            // Only a burn that reached the device can be confirmed: without one, the answer is
            // the signature of what the flash held before, and a new image often starts with the
            // same four bytes as the old one.
            d.signatureMatched = d.burnDelivered;
            break;
        }
        if (MustStop(job, bound, d)) {
            return DownloadOutcome::Stopped;
        }
    }
    return DownloadOutcome::Finished;
}

DownloadOutcome RunDownloadJob(const DownloadJob& job, DownloadDetails* details) {
    const DownloadOutcome outcome = DownloadImage(job, details);
    if (outcome == DownloadOutcome::Aborted && job.flags.connected.load()) {
        job.events.AbortedWhileConnected();
    }
    // From here on the image, the device and the window's members belong to the window again;
    // the final message finds the job ended.
    job.flags.running.store(false);
    switch (outcome) {
        case DownloadOutcome::Finished:
            job.events.Ended(STATE_FINISHED, 0);
            break;
        case DownloadOutcome::Aborted:
            job.events.Ended(STATE_IDLE, 0);
            break;
        case DownloadOutcome::Stopped:
            break;
    }
    return outcome;
}

DownloadOutcome RunDownloadJobReportingFailure(const DownloadJob& job, DownloadDetails& details,
                                               std::string& failure) {
    try {
        return RunDownloadJob(job, &details);
    } catch (const std::bad_alloc&) {
        failure = "Out of memory: the job ended early.";
    } catch (const std::exception& e) {
        failure = std::string("The program failed (") + e.what() + "): the job ended early.";
    }
    return details.burnSent ? DownloadOutcome::Stopped : DownloadOutcome::Aborted;
}

}  // namespace vantor
