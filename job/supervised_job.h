#pragma once
// One job on one loader, under the watchdog: the loader opened, asked its firmware version, the
// image downloaded, the end judged. For flash's loader and for each of the line's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "device/hid_host.h"
#include "download/download_job.h"
#include "image/patched_blocks.h"
#include "job/watchdog.h"

namespace vantor::job {

// Flash tells its one loader's end at length (blocks, signature, time); the line keeps each of
// its loaders' ends short.
enum class Wording { Line, Flash };

struct JobSettings {
    Wording wording = Wording::Line;
    std::string signature;  // "0x1234ABCD", named in Wording::Flash's messages
    // Opens tried again after the first fails (not for lack of permission), a pause apart: a
    // loader just plugged in is listed a moment before its interface can be opened.
    int linkRetries = 0;
    std::chrono::milliseconds linkPause{100};
    std::chrono::duration<double> writeTimeout{kDefaultWriteTimeout};
    RetryPause retryPause = RetryBackoff;
    Clock clock = [] { return std::chrono::steady_clock::now(); };
    // Called once the loader is open and has been asked its version (UTF-8; none: no answer),
    // before anything is written: false ends the job there, cancelled.
    std::function<bool(const std::optional<std::string>& version)> ready;
};

struct JobResult {
    int code = kExitOk;
    std::string message;
    std::optional<std::string> firmwareBefore;  // UTF-8; none: no answer (or never asked)
    bool jobRan = false;                        // the download began
    DownloadOutcome outcome = DownloadOutcome::Aborted;
    DownloadDetails details;
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesSkipped = 0;
    double seconds = 0;  // since the progress began
    // Why the loader could not be opened, when that ended the job.
    std::optional<HidOpenError> openFailed;
};

// What a job runs with: the job as the watchdog watches it (its target, flags, progress and stop),
// and the events the download posts, which feed that progress.
struct JobInputs {
    HidHost& host;
    std::span<const std::uint8_t> image;
    const Watchdog& watchdog;
    WatchedJob& job;
    DownloadEvents& events;
    // Laid over the image for this unit alone (its serial); read once the ready hook has returned.
    const PatchedBlocks* patches = nullptr;
};

// Never throws: whatever is thrown ends the job with kExitInternal and a sentence.
JobResult RunSupervisedJob(const JobInputs& inputs, const JobSettings& settings) noexcept;

}  // namespace vantor::job
