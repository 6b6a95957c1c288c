#pragma once
// A job's progress as the download posts it: counted only (a written block costs the job a few
// atomic stores: no clock, no text, no lock), for whoever shows it and for the watchdog's write
// timeout. The line's status of a running job and vantor-cli's progress drawer both read it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "download/download_job.h"
#include "job/bytes.h"

namespace vantor::job {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

enum class Phase { Opening, Writing, Burning };

// How far a job's writing is, in whole percent: its bytes written of those it has to write (with
// none to write, 0 until the burn and 100 from then on); never past 100.
unsigned WholePercent(std::uint64_t written, std::uint64_t toWrite, Phase phase);

class Progress : public DownloadEvents {
public:
    // The image must outlive the progress. Its clock dates the start and the progress a look sees.
    Progress(std::span<const std::uint8_t> image, Clock clock);

    void Advanced(unsigned code, std::int32_t argument) override;
    void Ended(unsigned code, std::int32_t argument) override;

    Phase phase() const { return phase_.load(); }
    // True from the job's start until the burn command has been sent (or the job ended): the
    // phase in which a block that keeps failing can hold the job.
    bool Writing() const { return writing_.load(); }
    std::uint64_t BlocksWritten() const { return blocks_.load(std::memory_order_acquire); }
    std::uint64_t BytesWritten() const { return written_.load(); }
    std::uint64_t BytesSkipped() const { return skipped_.load(); }
    // In the image's blocks that are not erased.
    std::uint64_t BytesToWrite() const { return toWrite_.load(); }
    // The unit's own image differs from the shared one (a serial laid over it): its count, set
    // before the job begins.
    void SetBytesToWrite(std::uint64_t bytes) { toWrite_.store(bytes); }
    std::chrono::steady_clock::time_point Started() const { return started_; }
    // When the job last showed progress (its start or a written block), as first seen by a call:
    // the watcher's own pace decides how soon a block is noticed, so a write timeout ends a job no
    // earlier than it should.
    std::chrono::steady_clock::time_point LastProgress() const;

private:
    Clock clock_;
    std::atomic<std::uint64_t> toWrite_;
    std::chrono::steady_clock::time_point started_;
    ByteAccount account_;  // the job's thread only; published below
    bool begun_ = false;   // the job's thread only
    std::atomic<Phase> phase_{Phase::Opening};
    std::atomic<bool> writing_{false};
    std::atomic<std::uint64_t> blocks_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> skipped_{0};

    mutable std::mutex seenMutex_;
    mutable std::uint64_t seenBlocks_ = 0;
    mutable std::chrono::steady_clock::time_point lastProgress_;
};

}  // namespace vantor::job
