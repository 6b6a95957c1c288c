#include "cli/views/flash_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/frame/json.h"
#include "image/image.h"

namespace vantor::cli {
namespace {

const char* StateName(unsigned code) {
    switch (code) {
        case STATE_IDLE:
            return "idle";
        case STATE_DOWNLOADING:
            return "downloading";
        case STATE_BURNING:
            return "burning";
        case STATE_FINISHED:
            return "finished";
        default:
            return "other";
    }
}

}  // namespace

std::string FormatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 99 * 3600.0) {
        return "--:--";
    }
    const auto total = static_cast<long>(std::lround(seconds));
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

FlashProgress::FlashProgress(Console& console, std::span<const std::uint8_t> image, Clock clock)
    : console_(console),
      image_(image),
      clock_(std::move(clock)),
      blocks_(image),
      progress_(image, clock_),
      account_(image.size()) {}

FlashProgress::~FlashProgress() {
    StopDrawing();
}

void FlashProgress::StartDrawing(const ThreadStarter& startThread) {
    drawer_ = startThread([this] {
        std::unique_lock lock(stopMutex_);
        while (!stop_) {
            stopWake_.wait_for(lock, kDrawPeriod);
            if (stop_) {
                break;
            }
            lock.unlock();
            try {
                // Dates new progress at every frame too: a watcher asleep until the write
                // timeout's deadline then finds the last block dated within a frame of it, not at
                // its own next look (which could end a stalled job up to a whole timeout late).
                LastProgress();
                std::lock_guard draw(drawMutex_);
                CatchUpLocked();
                if (barPending_) {
                    DrawLocked(true);
                }
            } catch (const std::exception&) {
                // A frame that could not be drawn (out of memory): the next one, or Finish, is.
            }
            lock.lock();
        }
    });
}

void FlashProgress::StopDrawing() {
    {
        std::lock_guard lock(stopMutex_);
        stop_ = true;
    }
    stopWake_.notify_all();
    if (drawer_.joinable()) {
        drawer_.join();
    }
}

void FlashProgress::Finish() {
    StopDrawing();
    std::lock_guard lock(drawMutex_);
    CatchUpLocked();
}

void FlashProgress::Advanced(unsigned code, std::int32_t argument) {
    const bool block = code == STATE_DOWNLOADING && progress_.phase() == job::Phase::Writing;
    progress_.Advanced(code, argument);
    if (block) {
        // A written block: the blocks are the image's unerased ones in order, so the count says
        // which. Everything else waits for the drawer.
        return;
    }
    std::lock_guard lock(drawMutex_);
    if (code == STATE_DOWNLOADING) {
        // The job's first message: it has begun, nothing is written yet.
        console_.Json(JsonLine({{"event", "state"},
                                {"state", "downloading"},
                                {"code", code},
                                {"argument", argument}}));
        console_.Info("Downloading...");
        return;
    }
    CatchUpLocked();
    if (code == STATE_BURNING) {
        // Blocks after the last written one were all erased: they count as skipped.
        account_.Burning();
        DrawLocked(true);
        console_.EndBar();
        console_.Json(JsonLine({{"event", "state"}, {"state", "burning"}, {"code", code}}));
        console_.Info("Burning...");
        return;
    }
    console_.Json(JsonLine({{"event", "state"}, {"state", StateName(code)}, {"code", code}}));
}

void FlashProgress::Ended(unsigned code, std::int32_t argument) {
    progress_.Ended(code, argument);
    std::lock_guard lock(drawMutex_);
    CatchUpLocked();
    finalState_.store(code);
    console_.EndBar();
    console_.Json(JsonLine(
        {{"event", "state"}, {"state", StateName(code)}, {"code", code}, {"final", true}}));
    console_.Info(code == STATE_FINISHED ? "Finished" : "Idle");
}

void FlashProgress::AbortedWhileConnected() {
    // The dialog's note, which a command line shows without waiting for anyone.
    std::lock_guard lock(drawMutex_);
    CatchUpLocked();
    noteShown_.store(true);
    console_.EndBar();
    console_.Json(JsonLine({{"event", "note"}, {"text", "Downloading terminted."}}));
    console_.Info("Note: Downloading terminted.");
}

void FlashProgress::CatchUpLocked() const {
    const std::uint64_t posted = progress_.BlocksWritten();
    for (; drawn_ < posted; ++drawn_) {
        // The next block the job wrote: the next one that is not erased.
        while (nextBlock_ < blocks_.Count() && blocks_.At(nextBlock_).erased) {
            ++nextBlock_;
        }
        if (nextBlock_ >= blocks_.Count()) {
            break;  // more posts than blocks: never from the job that was given this image
        }
        const std::uint64_t offset = blocks_.At(nextBlock_++).address;
        account_.Written(offset);
        if (console_.json()) {
            console_.Json(JsonLine({{"event", "block"},
                                    {"offset", offset},
                                    {"bytes_written", account_.written()},
                                    {"bytes_skipped", account_.skipped()},
                                    {"length", image_.size()}}));
        }
        if (console_.mode() == OutputMode::Lines) {
            DrawLocked(false);
        } else if (console_.mode() == OutputMode::Bar) {
            barPending_ = true;  // the bar is drawn once for all the blocks caught up
        }
    }
}

void FlashProgress::DrawLocked(bool force) const {
    const double percent = account_.Percent();
    const double written = static_cast<double>(account_.written());
    const double skipped = static_cast<double>(account_.skipped());

    if (console_.mode() == OutputMode::Lines) {
        const int tenth = static_cast<int>(percent / 10);
        if (tenth <= lastTenth_ && !force) {
            return;
        }
        lastTenth_ = tenth;
        char line[160];
        std::snprintf(line, sizeof line, "Downloading... %3.0f%%  %s written, %s skipped", percent,
                      job::FormatBytes(written).c_str(), job::FormatBytes(skipped).c_str());
        console_.Info(line);
        return;
    }
    if (console_.mode() != OutputMode::Bar) {
        return;
    }
    // Drawn by the drawer at its pace and at the burn: one clock read a frame.
    const auto now = clock_();
    barPending_ = false;
    const double elapsed = std::chrono::duration<double>(now - progress_.Started()).count();
    const double rate = elapsed > 0 ? written / elapsed : 0;
    const double left =
        rate > 0 ? (static_cast<double>(progress_.BytesToWrite()) - written) / rate : NAN;
    // Fixed-width fields, so the bar keeps its length while the numbers change; the first
    // half-second's rate says little, so no time left is guessed from it.
    const bool settled = elapsed >= 0.5;
    char tail[160];
    std::snprintf(tail, sizeof tail, " %3.0f%% %9s written, %9s skipped, %11s, %5s left", percent,
                  job::FormatBytes(written).c_str(), job::FormatBytes(skipped).c_str(),
                  settled ? (job::FormatBytes(rate) + "/s").c_str() : "--/s",
                  settled ? FormatDuration(left).c_str() : "--:--");
    const int barWidth =
        std::max(10, console_.width() - 1 - 2 - static_cast<int>(std::strlen(tail)));
    const int filled = static_cast<int>(barWidth * percent / 100.0);
    std::string line = "[";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(barWidth - filled), '.');
    line.append("]");
    line.append(tail);
    console_.Bar(line);
}

}  // namespace vantor::cli
