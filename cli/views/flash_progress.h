#pragma once
// The download job's events as the command line shows them: a progress bar on a terminal (percent,
// bytes written and skipped, rate, time left), plain lines otherwise, or JSON events. It also keeps
// the time of the job's last progress for the write-timeout watch.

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

namespace vantor::cli {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// The job only counts its blocks here (one atomic store per block: no clock, no text, no lock);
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

    void PostState(unsigned code, std::int32_t argument) override;
    void PostFinalState(unsigned code, std::int32_t argument) override;
    void ShowNote() override;

    // When the job last showed progress (its start or a written block), as first seen by a call:
    // the watcher's own pace decides how soon a block is noticed, so a write timeout ends no
    // earlier than it should and at most one look later.
    std::chrono::steady_clock::time_point LastProgress() const;
    // True from the job's start until the burn command has been sent: the phase in which a block
    // that keeps failing can hold the job.
    bool Writing() const { return writing_.load(); }
    // The bytes of the blocks written and left out so far (drawn up to date first).
    std::uint64_t BytesWritten() const;
    std::uint64_t BytesSkipped() const;
    std::chrono::steady_clock::time_point Started() const { return started_; }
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
    std::uint64_t toWrite_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::atomic<std::uint64_t> posted_{0};  // blocks the job has written: its only store per block
    std::atomic<bool> writing_{false};
    std::atomic<unsigned> finalState_{kNoFinalState};
    std::atomic<bool> noteShown_{false};
    bool begun_ = false;  // the job's thread only

    mutable std::mutex progressMutex_;
    mutable std::uint64_t progressSeen_ = 0;
    mutable std::chrono::steady_clock::time_point lastProgress_;

    mutable std::mutex drawMutex_;
    mutable std::uint64_t drawn_ = 0;    // posted blocks accounted for
    mutable std::size_t nextBlock_ = 0;  // where the walk for the next written block starts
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
