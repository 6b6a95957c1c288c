/*
 * Checks the percentage shown to a user and the tally a job keeps as it reports each device state
 * with an offset. The first download report moves the phase from opening to writing, and the burn
 * report closes the count. Time comes from a clock passed in, so the start time can be compared
 * exactly.
 */
#include "job/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vantor::job {
namespace {

using namespace std::chrono_literals;

// The percentage is cut, not rounded, so 299 of 300 reads 99 and not 100. With nothing to write,
// the phase decides between 0 and 100, and a count past the total, 61 of 60, is held at 100.
TEST(ProgressTest, WholePercentIsWholeAndNeverPastTheEnd) {
    const struct {
        std::uint64_t written;
        std::uint64_t toWrite;
        Phase phase;
        unsigned percent;
    } cases[] = {
        {1, 3, Phase::Writing, 33u},     {2, 3, Phase::Writing, 66u},
        {299, 300, Phase::Writing, 99u}, {300, 300, Phase::Burning, 100u},
        {0, 0, Phase::Opening, 0u},      {0, 0, Phase::Burning, 100u},
        {61, 60, Phase::Writing, 100u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WholePercent(c.written, c.toWrite, c.phase), c.percent)
            << c.written << "/" << c.toWrite;
    }
}

// The counts as the job posts them, and its phases: written bytes, then at the burn the erased
// tail counted as skipped.
TEST(ProgressTest, CountsWhatTheJobPostsPhaseByPhase) {
    // Blocks 0 and 2 written, 1 and 3 erased.
    std::vector<std::uint8_t> image(240, kErasedByte);
    std::fill(image.begin(), image.begin() + 60, 0x11);
    std::fill(image.begin() + 120, image.begin() + 180, 0x22);
    auto now = std::chrono::steady_clock::time_point(10s);
    Progress progress(image, [&] { return now; });
    EXPECT_EQ(progress.phase(), Phase::Opening);
    EXPECT_EQ(progress.BytesToWrite(), 120u);
    EXPECT_FALSE(progress.Writing());
    progress.Advanced(STATE_DOWNLOADING, 0);
    EXPECT_EQ(progress.phase(), Phase::Writing);
    EXPECT_TRUE(progress.Writing());
    // Offset 0 reported again must not count block 0 twice: the three reports end at two blocks
    // and 120 bytes.
    progress.Advanced(STATE_DOWNLOADING, 0);
    progress.Advanced(STATE_DOWNLOADING, 120);
    EXPECT_EQ(progress.BlocksWritten(), 2u);
    EXPECT_EQ(progress.BytesWritten(), 120u);
    // Only block 1, lying between the two written ones, is known to be skipped so far; block 3
    // joins it at the burn.
    EXPECT_EQ(progress.BytesSkipped(), 60u);
    progress.Advanced(STATE_BURNING, 0);
    EXPECT_EQ(progress.phase(), Phase::Burning);
    EXPECT_FALSE(progress.Writing());
    EXPECT_EQ(progress.BytesSkipped(), 120u);
    EXPECT_EQ(progress.Started(), std::chrono::steady_clock::time_point(10s));
}

}  // namespace
}  // namespace vantor::job
