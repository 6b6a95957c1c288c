#pragma once
// The download job's events as the command line shows them: a progress bar on a terminal (percent,
// bytes written and skipped, rate, time left), plain lines otherwise, or JSON events. The counting
// is the job's own progress (job::Progress), which the watchdog reads too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "cli/frame/console.h"
#include "download/download_job.h"
#include "image/image.h"
#include "job/bytes.h"
#include "job/progress.h"

namespace vantor::cli {

using Clock = job::Clock;
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// The job only counts its blocks here (in its progress: no clock, no text, no lock);
// what the operator sees is drawn from that count at the drawer's pace, on a thread of its own,
// and brought up to date at every change of state. Lines and JSON events come out exactly as
// though each were written at its block: the drawer walks the blocks the count has passed.
class FlashProgress : public DownloadEvents {
public:
    FlashProgress(Console& console, std::span<const std::uint8_t> image, Clock clock);
    ~FlashProgress() override;
    FlashProgress(const FlashProgress&) = delete;
    FlashProgress& operator=(const FlashProgress&) = delete;

    // Starts drawing every kDrawPeriod on a thread from startThread (which throws
    // std::system_error when it can't). Without it, the progress is drawn only at the changes of
    // state and by Finish.
    void StartDrawing(const ThreadStarter& startThread);
    // Draws what is still undrawn and ends the drawing thread. Before reading the figures.
    void Finish();

    void Advanced(unsigned code, std::int32_t argument) override;
    void Ended(unsigned code, std::int32_t argument) override;
    void AbortedWhileConnected() override;

    // The job's progress, as the job posted it.
    const job::Progress& progress() const { return progress_; }
    std::chrono::steady_clock::time_point LastProgress() const { return progress_.LastProgress(); }
    bool Writing() const { return progress_.Writing(); }
    std::uint64_t BytesWritten() const { return progress_.BytesWritten(); }
    std::uint64_t BytesSkipped() const { return progress_.BytesSkipped(); }
    std::chrono::steady_clock::time_point Started() const { return progress_.Started(); }
    unsigned FinalState() const { return finalState_.load(); }
    bool NoteShown() const { return noteShown_.load(); }

    static constexpr unsigned kNoFinalState = ~0u;
    // Ten frames a second are plenty for a person; lines and events wait no longer than that.
    static constexpr std::chrono::milliseconds kDrawPeriod{100};

private:
    // Everything below that is not atomic belongs to whoever holds drawMutex_.
    void CatchUpLocked() const;
    void DrawLocked(bool force) const;
    void StopDrawing();

    Console& console_;
    std::span<const std::uint8_t> image_;
    Clock clock_;
    ImageBlocks blocks_;
    job::Progress progress_;
    std::atomic<unsigned> finalState_{kNoFinalState};
    std::atomic<bool> noteShown_{false};

    mutable std::mutex drawMutex_;
    mutable std::uint64_t drawn_ = 0;    // posted blocks accounted for
    mutable std::size_t nextBlock_ = 0;  // where the walk for the next written block starts
    // The blocks walked again as the drawer catches up, so each line and event shows the figures
    // of its own block; the job's own figures are progress_'s.
    mutable job::ByteAccount account_;
    mutable int lastTenth_ = 0;
    mutable bool barPending_ = false;  // blocks accounted for since the last frame

    std::mutex stopMutex_;
    std::condition_variable stopWake_;
    bool stop_ = false;
    std::thread drawer_;
};

// "0:07", "12:03", "1:02:03"; "--:--" when unknown.
std::string FormatDuration(double seconds);

}  // namespace vantor::cli
