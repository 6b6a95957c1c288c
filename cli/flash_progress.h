#pragma once
// The download job's events as the command line shows them: a progress bar on a terminal (percent,
// bytes written and skipped, rate, time left), plain lines otherwise, or JSON events. It also keeps
// the time of the job's last progress for the write-timeout watch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "cli/console.h"
#include "download/download_job.h"

namespace vantor::cli {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class FlashProgress : public DownloadEvents {
public:
    FlashProgress(Console& console, std::span<const std::uint8_t> image, Clock clock);

    void PostState(unsigned code, std::int32_t argument) override;
    void PostFinalState(unsigned code, std::int32_t argument) override;
    void ShowNote() override;

    // When the job last showed progress (its start or a written block).
    std::chrono::steady_clock::time_point LastProgress() const;
    // True from the job's start until the burn command has been sent: the phase in which a block
    // that keeps failing can hold the job.
    bool Writing() const { return writing_.load(); }
    std::uint64_t BytesWritten() const { return written_.load(); }
    std::uint64_t BytesSkipped() const { return skipped_.load(); }
    std::chrono::steady_clock::time_point Started() const { return started_; }
    unsigned FinalState() const { return finalState_.load(); }
    bool NoteShown() const { return noteShown_.load(); }

    static constexpr unsigned kNoFinalState = ~0u;

private:
    void Draw(bool force);

    Console& console_;
    std::span<const std::uint8_t> image_;
    Clock clock_;
    std::uint64_t toWrite_ = 0;  // bytes in blocks that are not erased
    std::chrono::steady_clock::time_point started_;
    std::atomic<std::int64_t> lastProgress_;  // clock ticks, written by the worker
    std::atomic<bool> writing_{false};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> skipped_{0};
    std::atomic<unsigned> finalState_{kNoFinalState};
    std::atomic<bool> noteShown_{false};
    bool begun_ = false;
    std::uint64_t position_ = 0;
    int lastTenth_ = 0;
    std::chrono::steady_clock::time_point lastDraw_{};
};

// "512 B", "12.3 KiB", "4.56 MiB".
std::string FormatBytes(double bytes);
// "0:07", "12:03", "1:02:03"; "--:--" when unknown.
std::string FormatDuration(double seconds);

}  // namespace vantor::cli
