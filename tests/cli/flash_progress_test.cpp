// The flash progress as the job feeds it: a written block costs the job one count and nothing else
// (no clock, no text), while the lines and events the operator gets are exactly those of a block
// drawn at its own moment, whenever the drawer catches up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/views/flash_progress.h"
#include "cli/frame/json.h"

namespace vantor::cli {
namespace {

using namespace std::chrono_literals;

// 590 bytes: blocks 0-1 written, 2-5 erased (never sent), 6-8 written, 9 a 50-byte tail.
std::vector<std::uint8_t> GappedImage() {
    std::vector<std::uint8_t> image(590, 0x11);
    std::fill(image.begin() + 120, image.begin() + 360, kErasedByte);
    return image;
}
const std::int32_t kWritten[] = {0, 60, 360, 420, 480, 540};

// A stream that a test may read while the drawer writes to it.
class SharedOut : public std::stringbuf {
public:
    std::string Text() {
        std::lock_guard lock(mutex_);
        return str();
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mutex_);
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        std::lock_guard lock(mutex_);
        return std::stringbuf::overflow(c);
    }

private:
    std::recursive_mutex mutex_;  // stringbuf's xsputn may call overflow
};

// The clock, counting the reads made on the job's own thread.
struct CountingClock {
    std::thread::id job;
    std::atomic<int> onJob{0};
    Clock Get() {
        return [this] {
            if (std::this_thread::get_id() == job) {
                ++onJob;
            }
            return std::chrono::steady_clock::now();
        };
    }
};

bool WaitFor(SharedOut& out, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 20s;  // a guard against a hang only
    while (out.Text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The job's posts, with the drawer running or not; with it, the test waits after the second
// block until the drawer has shown it, so the rest is drawn from a later catch-up.
std::string RunJob(OutputMode mode, bool drawer, int* clockReadsPerBlock) {
    const auto image = GappedImage();
    SharedOut buffer;
    std::ostream out(&buffer);
    std::ostringstream err;
    Console console(out, err, mode, 100);
    CountingClock clock;
    clock.job = std::this_thread::get_id();
    FlashProgress progress(console, image, clock.Get());
    if (drawer) {
        progress.StartDrawing(
            [](std::function<void()> run) { return std::thread(std::move(run)); });
    }
    progress.Advanced(STATE_DOWNLOADING, 0);
    const int before = clock.onJob.load();
    for (std::size_t i = 0; i < std::size(kWritten); ++i) {
        progress.Advanced(STATE_DOWNLOADING, kWritten[i]);
        if (drawer && i == 1) {
            EXPECT_TRUE(WaitFor(buffer, mode == OutputMode::Json ? "\"offset\":60" : "20%"))
                << "the drawer shows blocks while the job runs";
        }
    }
    *clockReadsPerBlock = clock.onJob.load() - before;
    progress.Advanced(STATE_BURNING, 0);
    progress.Ended(STATE_FINISHED, 0);
    progress.Finish();
    EXPECT_EQ(progress.BytesWritten(), 350u);
    EXPECT_EQ(progress.BytesSkipped(), 240u);
    return buffer.Text();
}

TEST(FlashProgressTest, BlocksCostTheJobACountAndAreShownAsEachWasWritten) {
    const std::string lines =
        "Downloading...\n"
        "Downloading...  10%  60 B written, 0 B skipped\n"
        "Downloading...  20%  120 B written, 0 B skipped\n"
        "Downloading...  71%  180 B written, 240 B skipped\n"
        "Downloading...  81%  240 B written, 240 B skipped\n"
        "Downloading...  92%  300 B written, 240 B skipped\n"
        "Downloading... 100%  350 B written, 240 B skipped\n"
        "Downloading... 100%  350 B written, 240 B skipped\n"
        "Burning...\n"
        "Finished\n";
    for (const bool drawer : {false, true}) {
        SCOPED_TRACE(drawer ? "with the drawer" : "without it");
        int reads = -1;
        EXPECT_EQ(RunJob(OutputMode::Lines, drawer, &reads), lines);
        EXPECT_EQ(reads, 0) << "clock reads on the job's thread for its blocks";

        std::istringstream json(RunJob(OutputMode::Json, drawer, &reads));
        EXPECT_EQ(reads, 0);
        std::vector<std::string> events;
        std::vector<std::int64_t> offsets;
        for (std::string line; std::getline(json, line);) {
            const auto event = JsonValue::parse(line);
            events.push_back(event.at("event").get<std::string>());
            if (events.back() == "block") {
                offsets.push_back(event.at("offset").get<std::int64_t>());
                if (offsets.size() == std::size(kWritten)) {
                    EXPECT_EQ(event.at("bytes_written"), 350);
                    EXPECT_EQ(event.at("bytes_skipped"), 240);
                    EXPECT_EQ(event.at("length"), 590);
                }
            }
        }
        EXPECT_EQ(offsets, std::vector<std::int64_t>(std::begin(kWritten), std::end(kWritten)));
        EXPECT_EQ(events.front(), "state");
        EXPECT_EQ(events.size(), 1 + std::size(kWritten) + 2);
    }
    // The bar: drawn only by the drawer and at the burn, never on the job's thread per block.
    int reads = -1;
    const std::string bar = RunJob(OutputMode::Bar, true, &reads);
    EXPECT_EQ(reads, 0);
    EXPECT_NE(bar.find("100%     350 B written,     240 B skipped"), std::string::npos) << bar;
}

// The write timeout's measure: a block counts as progress from the first look that finds it, so
// a timeout never ends a job earlier than it should.
TEST(FlashProgressTest, ProgressIsDatedByTheFirstLookThatSeesIt) {
    const auto image = GappedImage();
    std::ostringstream out;
    Console console(out, out, OutputMode::Lines, 80);
    auto now = std::chrono::steady_clock::time_point(100s);
    FlashProgress progress(console, image, [&] { return now; });
    EXPECT_EQ(progress.LastProgress(), std::chrono::steady_clock::time_point(100s));
    now += 1s;
    progress.Advanced(STATE_DOWNLOADING, 0);  // the job begins
    now += 1s;
    EXPECT_EQ(progress.LastProgress(), std::chrono::steady_clock::time_point(101s));
    progress.Advanced(STATE_DOWNLOADING, 0);
    now += 3s;
    EXPECT_EQ(progress.LastProgress(), std::chrono::steady_clock::time_point(105s));
    now += 4s;
    EXPECT_EQ(progress.LastProgress(), std::chrono::steady_clock::time_point(105s))
        << "no block since";
}

}  // namespace
}  // namespace vantor::cli
