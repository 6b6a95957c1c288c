/*
 * Turns a flashing job's state messages into byte counts and progress output. PostState takes the
 * start, each block and the burning stage and updates the counters, Draw shows them as a bar or as
 * occasional lines, and PostFinalState closes the job. Messages go to the console in both JSON and
 * human form, and its mode lets one through. begun_, position_ and the drawing fields are used
 * without a lock, so messages must come from one thread at a time.
 */
#include "cli/flash_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/json.h"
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

std::string FormatBytes(double bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.2f MiB", bytes / (1024.0 * 1024));
    }
    return text;
}

std::string FormatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 99 * 3600.0) {
        return "--:--";
    }
    // Rounded before it is split, so 59.6 becomes 60 and prints 1:00, not 0:60; 3725 prints
    // 1:02:05.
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
    : console_(console), image_(image), clock_(std::move(clock)) {
    for (const ImageBlock& block : ImageBlocks(image_)) {
        if (!block.erased) {
            // The bytes of the image in it: a padded last block adds only its own.
            toWrite_ += std::min<std::uint64_t>(kBlockSize, image_.size() - block.address);
        }
    }
    // Read after the scan, so the scan does not lower the rate. The same moment seeds
    // lastProgress_, so LastProgress is meaningful before the first message.
    started_ = clock_();
    lastProgress_.store(started_.time_since_epoch().count());
}

std::chrono::steady_clock::time_point FlashProgress::LastProgress() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastProgress_.load()));
}

void FlashProgress::PostState(unsigned code, std::int32_t argument) {
    const auto now = clock_();
    // STATE_DOWNLOADING has two meanings, told apart by begun_: the first one is the start, and
    // its argument is not taken as an offset; each later one reports a block.
    if (code == STATE_DOWNLOADING && !begun_) {
        // The job's first message: it has begun, nothing is written yet.
        begun_ = true;
        writing_.store(true);
        lastProgress_.store(now.time_since_epoch().count());
        console_.Json(JsonLine({{"event", "state"},
                                {"state", "downloading"},
                                {"code", code},
                                {"argument", argument}}));
        console_.Info("Downloading...");
        return;
    }
    if (code == STATE_DOWNLOADING) {
        // Widened through uint32_t so an offset with the top bit set is not sign-extended:
        // 0x80000000 stays 2147483648.
        const auto offset = static_cast<std::uint64_t>(static_cast<std::uint32_t>(argument));
        // Only the image's own bytes count: with 4096-byte blocks, offset 8192 in a 10000-byte
        // image would add 1808. An offset at or beyond the end adds 0 instead of wrapping.
        const std::uint64_t length = std::min<std::uint64_t>(
            kBlockSize, image_.size() > offset ? image_.size() - offset : 0);
        written_.store(written_.load() + length);
        position_ = std::min<std::uint64_t>(offset + length, image_.size());
        // Everything before position_ that was not written counts as skipped, which holds only if
        // blocks are reported once each and in rising order.
        skipped_.store(position_ - written_.load());
        lastProgress_.store(now.time_since_epoch().count());
        console_.Json(JsonLine({{"event", "block"},
                                {"offset", offset},
                                {"bytes_written", written_.load()},
                                {"bytes_skipped", skipped_.load()},
                                {"length", image_.size()}}));
        Draw(false);
        return;
    }
    if (code == STATE_BURNING) {
        writing_.store(false);
        // Blocks after the last written one were all erased: they count as skipped.
        position_ = image_.size();
        skipped_.store(position_ - written_.load());
        // Forced, to show the full bar whatever the redraw limit; EndBar then keeps it, where Info
        // would wipe it.
        Draw(true);
        console_.EndBar();
        console_.Json(JsonLine({{"event", "state"}, {"state", "burning"}, {"code", code}}));
        console_.Info("Burning...");
        return;
    }
    console_.Json(JsonLine({{"event", "state"}, {"state", StateName(code)}, {"code", code}}));
}

void FlashProgress::PostFinalState(unsigned code, std::int32_t /*argument*/) {
    writing_.store(false);
    finalState_.store(code);
    console_.EndBar();
    console_.Json(JsonLine(
        {{"event", "state"}, {"state", StateName(code)}, {"code", code}, {"final", true}}));
    console_.Info(code == STATE_FINISHED ? "Finished" : "Idle");
}

void FlashProgress::ShowNote() {
    // The dialog's note, which a command line shows without waiting for anyone.
    noteShown_.store(true);
    console_.EndBar();
    console_.Json(JsonLine({{"event", "note"}, {"text", "Downloading terminted."}}));
    console_.Info("Note: Downloading terminted.");
}

void FlashProgress::Draw(bool force) {
    const auto now = clock_();
    // Skipped bytes count here, while the rate below uses written ones only. An empty image is
    // shown as done, avoiding 0 / 0.
    const double percent =
        image_.empty() ? 100.0 : 100.0 * static_cast<double>(position_) / double(image_.size());
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    const double written = static_cast<double>(written_.load());
    // An average since construction: 250000 of 1000000 bytes after 5 s give 50000 bytes/s and 15 s
    // left.
    const double rate = elapsed > 0 ? written / elapsed : 0;
    const double left = rate > 0 ? (static_cast<double>(toWrite_) - written) / rate : NAN;

    if (console_.mode() == OutputMode::Lines) {
        // A line is printed once a new tenth is reached: 47% gives 4, and nothing more comes
        // before 50% unless forced.
        const int tenth = static_cast<int>(percent / 10);
        if (tenth <= lastTenth_ && !force) {
            return;
        }
        lastTenth_ = tenth;
        char line[160];
        std::snprintf(line, sizeof line, "Downloading... %3.0f%%  %s written, %s skipped", percent,
                      FormatBytes(written).c_str(),
                      FormatBytes(static_cast<double>(skipped_.load())).c_str());
        console_.Info(line);
        return;
    }
    if (console_.mode() != OutputMode::Bar) {
        return;
    }
    // A terminal redraw costs more than a block on a fast device: ten frames a second are enough.
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100) && position_ < image_.size()) {
        return;
    }
    lastDraw_ = now;
    // Fixed-width fields, so the bar keeps its length while the numbers change; the first
    // half-second's rate says little, so no time left is guessed from it.
    const bool settled = elapsed >= 0.5;
    char tail[160];
    std::snprintf(tail, sizeof tail, " %3.0f%% %9s written, %9s skipped, %11s, %5s left", percent,
                  FormatBytes(written).c_str(),
                  FormatBytes(static_cast<double>(skipped_.load())).c_str(),
                  settled ? (FormatBytes(rate) + "/s").c_str() : "--/s",
                  settled ? FormatDuration(left).c_str() : "--:--");
    // Brackets, bar and tail fill width - 1 columns: a 67-character tail at width 120 leaves 50,
    // of which 25 are filled at 50%. On a narrow terminal the minimum of 10 makes the line too
    // long, and Console::Bar cuts its end.
    const int barWidth =
        std::max(10, console_.width() - 1 - 2 - static_cast<int>(std::strlen(tail)));
    // position_ never exceeds the image size, so filled stays within barWidth and the subtraction
    // below cannot go negative.
    const int filled = static_cast<int>(barWidth * percent / 100.0);
    std::string line = "[";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(barWidth - filled), '.');
    line.append("]");
    line.append(tail);
    console_.Bar(line);
}

}  // namespace vantor::cli
