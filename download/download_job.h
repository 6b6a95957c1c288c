#pragma once
// The download job: writes an image into the loader block by block, leaves out erased blocks,
// burns, and polls the signature. Portable; the window, the command line and the tests each give
// it their own DownloadEvents.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "device/loader_device.h"

namespace vantor {

class PatchedBlocks;

enum DownloadStateCode : unsigned {
    STATE_IDLE = 0,
    STATE_DOWNLOADING = 1,
    STATE_BURNING = 2,
    STATE_VERIFYING = 3,
    STATE_FINISHED = 5,
    STATE_COMPARING = 6,
    STATE_COMPARED_OK = 7,
    STATE_COMPARE_FAILED = 8,
};

// Shared between the window thread and the worker; each is read and written whole.
struct JobFlags {
    std::atomic<bool> connected{false};  // result of the latest device scan
    std::atomic<bool> cancel{false};     // set by Close
    std::atomic<bool> running{false};  // set by Upgrade, cleared by the worker before its last post
};

// How the job talks outward. Nothing here may wait for the window.
class DownloadEvents {
public:
    virtual ~DownloadEvents() = default;
    // A state change (STATE_DOWNLOADING at the start, STATE_BURNING) or a written block (its
    // offset). May be dropped when the receiver can't take more.
    virtual void Advanced(unsigned state, std::int32_t argument) = 0;
    // The job's last word, its final state (STATE_FINISHED, STATE_IDLE): whoever takes it must
    // never lose it. Left alone by those that learn the end from the job's return.
    virtual void Ended(unsigned /*state*/, std::int32_t /*argument*/) {}
    // The job ended before the burn while its loader was still there. The dialog shows its note
    // "Downloading terminted." titled "Note" and returns when the operator has closed it.
    virtual void AbortedWhileConnected() {}
};

// Called by the job before it tries a failed block again, with the number of times in a row that
// block has failed. The command line gives it RetryBackoff; the dialog's job retries at once.
using RetryPause = std::function<void(std::uint64_t failures)>;

struct DownloadJob {
    std::span<const std::uint8_t> image;
    LoaderDevice& device;
    JobFlags& flags;
    DownloadEvents& events;
    RetryPause retryPause = {};
    // Bytes laid over the image for this unit alone (its serial number), made with the same image;
    // null or empty writes the image as it is. Must outlive the job, as the image must.
    const PatchedBlocks* patches = nullptr;
};

// The pause before retrying a block that has failed failures times in a row: doubling from 25 us,
// capped at 400 us, well under the millisecond a report takes, so a loader that fails now and
// then loses next to nothing while one that keeps failing is asked a few thousand times a second
// rather than as fast as the machine can go.
std::chrono::microseconds RetryBackoffFor(std::uint64_t failures);
void RetryBackoff(std::uint64_t failures);

enum class DownloadOutcome { Finished, Stopped, Aborted };

// What else the command line wants to know about a job.
struct DownloadDetails {
    // Only an answer the device gave counts: a poll whose answer could not be fetched is a miss
    // even when the image's signature is 0xFFFFFFFF. And only after a burn report the device
    // took: otherwise an equal answer is the old flash's.
    bool signatureMatched = false;
    unsigned signaturePolls = 0;
    unsigned signatureAnswers = 0;  // polls whose answer was fetched
    bool burnSent = false;          // the job reached the burn command
    bool burnDelivered = false;     // and its report was handed to the device
    std::uint64_t blocksWritten = 0;
    std::uint64_t blocksSkipped = 0;
    std::uint64_t writeRetries = 0;
    bool imageRefused = false;  // longer than the device's address space: nothing was sent
    // A checkpoint found the job's handles replaced by a scan (another loader, or the same one
    // replugged): the job's device is gone.
    bool deviceReplaced = false;
    std::chrono::nanoseconds pauseTime{0};  // spent in the pauses before the polls, as slept
};

// After the burn went out, a signature poll found no answer (the loader gone, or no longer
// answering) and none confirmed the burn. Told as a lost loader: an operator told "wrong
// signature" would reflash or scrap a board whose firmware may be fine.
bool LostDuringPolls(const DownloadDetails& details);

// "2 of 3 signature polls answered, none with the image's signature": how the polls went.
std::string PollsAnsweredText(const DownloadDetails& details);

// The job body: posts (STATE_DOWNLOADING, 0), writes every block that is not all 0xFF (the last
// one padded with 0xFF), posting each block's offset, burns, posts STATE_BURNING and polls the
// signature up to three times, 10 ms apart. With patches, all of that is of the image as patched:
// a block a patch touches is sent from its patched copy and skipped only if that is all 0xFF,
// and the signature and the fit check are the patched image's. Checkpoints (connected, then
// cancel) after every written block, after every failed attempt at one, before the burn (Aborted)
// and after every missed poll (Stopped). An image that does not fit is refused before anything is
// sent or posted: Aborted, with details->imageRefused set.
// The job stays with the device it started on: it takes the device's handles at its start and
// sends every report through them. Handles that a scan has since replaced with another loader's or
// a replugged one's make a checkpoint end the job as a removal does (Aborted, or Stopped during the
// polls); connected is still true then, so RunDownloadJob shows the note before STATE_IDLE.
DownloadOutcome DownloadImage(const DownloadJob& job, DownloadDetails* details = nullptr);

// The worker's whole run: the job body, the note when it was aborted while connected, running
// cleared, then the final message (finished: STATE_FINISHED, aborted: STATE_IDLE, stopped: none).
// A refused image runs the aborted path too: the operator gets the note (when connected) and the
// window its STATE_IDLE, so the job never ends without a word and the buttons come back.
DownloadOutcome RunDownloadJob(const DownloadJob& job, DownloadDetails* details = nullptr);

// RunDownloadJob for a caller that reports the program's own failure during the job (out of
// memory, an exception from a library) rather than let it end the process: failure gets a
// sentence for the operator, and the outcome then says whether the burn had gone out (Stopped) or
// not (Aborted). failure stays empty when the job ran to its own end.
DownloadOutcome RunDownloadJobReportingFailure(const DownloadJob& job, DownloadDetails& details,
                                               std::string& failure);

}  // namespace vantor
