#pragma once
// What watching a running job decides, for flash's one loader and the line's many: the first cause
// that ends a job from outside it, the write timeout, and the pace of the listings that tell a
// job its loader has gone.

#include <algorithm>
#include <atomic>
#include <chrono>

#include "download/download_job.h"
#include "job/verdict.h"

namespace vantor::job {

using SteadyTime = std::chrono::steady_clock::time_point;

// Seconds without a written block, while the loader stays present, before a job is ended: when
// --write-timeout is not given.
inline constexpr double kDefaultWriteTimeout = 10;

// The first reason a job was ended from outside it: later ones change nothing.
class StopLatch {
public:
    explicit StopLatch(JobFlags& flags) : flags_(flags) {}
    // Sets the job's cancel flag; true for the first cause only.
    bool Cancel(StopCause why);
    StopCause cause() const { return cause_.load(); }

private:
    JobFlags& flags_;
    std::atomic<StopCause> cause_{StopCause::None};
};

// A block that keeps failing while the loader stays present ends the job once this long has
// passed without progress; only while the job writes (from its start until the burn).
struct WriteTimeout {
    std::chrono::steady_clock::duration limit;

    bool Expired(SteadyTime lastProgress, SteadyTime now) const {
        return now - lastProgress >= limit;
    }
    // When it could run out at the earliest, if nothing happens before. Before its first block a
    // job starts writing no earlier than now, so pass now as its last progress.
    SteadyTime Deadline(SteadyTime lastProgress) const { return lastProgress + limit; }
};

// How often a watching thread lists the devices. Told of device changes, it lists when told and
// every safety-net interval besides, sleeping in between; untold, it looks every tick and lists
// every rescan interval. A listing that could not tell is made again a rescan interval later,
// told or not.
struct ScanPace {
    bool told = false;
    std::chrono::steady_clock::duration rescan;
    std::chrono::steady_clock::duration safetyNet;

    std::chrono::steady_clock::duration Tick() const {
        return std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20), rescan);
    }
    SteadyTime NextListing(SteadyTime now, bool whole) const {
        return now + (told && whole ? safetyNet : rescan);
    }
};

}  // namespace vantor::job
