/*
 * Turns a download's events into counters that other threads may read while it runs. The first
 * STATE_DOWNLOADING marks the start, later ones a written block each, and STATE_BURNING ends the
 * writing. The sums are made in account_ and then published through atomics.
 */
#include "job/progress.h"

#include <algorithm>

#include "image/image.h"

namespace vantor::job {

unsigned WholePercent(std::uint64_t written, std::uint64_t toWrite, Phase phase) {
    return static_cast<unsigned>(
        std::min(100.0, Percent(written, toWrite, phase == Phase::Burning ? 100.0 : 0.0)));
}

Progress::Progress(std::span<const std::uint8_t> image, Clock clock)
    : clock_(std::move(clock)), toWrite_(ImageBytesToWrite(image)), account_(image.size()) {
    started_ = clock_();
    lastProgress_ = started_;
}

void Progress::Advanced(unsigned code, std::int32_t argument) {
    if (code == STATE_DOWNLOADING && begun_) {
        // A written block, at the offset argument.
        account_.Written(static_cast<std::uint64_t>(argument));
        written_.store(account_.written());
        skipped_.store(account_.skipped());
        // Stored last with release, so a reader that sees the new block count through
        // BlocksWritten also sees its bytes. A separate load and store is enough because one
        // thread does the counting.
        blocks_.store(blocks_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return;
    }
    if (code == STATE_DOWNLOADING) {
        // The job's first post, before any block: the write timeout counts from here.
        begun_ = true;
        {
            std::lock_guard lock(seenMutex_);
            lastProgress_ = clock_();
            seenBlocks_ = blocks_.load();
        }
        // Set after lastProgress_, so whoever sees Writing() true doesn't measure a timeout from
        // the constructor's time.
        writing_.store(true);
        phase_.store(Phase::Writing);
    } else if (code == STATE_BURNING) {
        writing_.store(false);
        // Blocks after the last written one were all erased: they count as skipped.
        account_.Burning();
        skipped_.store(account_.skipped());
        phase_.store(Phase::Burning);
    }
}

void Progress::Ended(unsigned, std::int32_t) {
    writing_.store(false);
}

std::chrono::steady_clock::time_point Progress::LastProgress() const {
    std::lock_guard lock(seenMutex_);
    const std::uint64_t blocks = blocks_.load();
    if (blocks != seenBlocks_) {
        seenBlocks_ = blocks;
        lastProgress_ = clock_();
    }
    return lastProgress_;
}

}  // namespace vantor::job
