/*
 * Checks the small rules a watch is built on, with fixed times and no thread: the latch that keeps
 * the first cause of a stop, the write timeout, and the pace of the listings.
 */
#include "job/watch_rules.h"

#include <gtest/gtest.h>

namespace vantor::job {
namespace {

using namespace std::chrono_literals;

TEST(WatchRulesTest, OnlyTheFirstCauseEndsTheJob) {
    JobFlags flags;
    // Cleared first, so that the true read below can only come from the latch.
    flags.cancel.store(false);
    StopLatch latch(flags);
    EXPECT_EQ(latch.cause(), StopCause::None);
    EXPECT_TRUE(latch.Cancel(StopCause::WriteTimeout));
    EXPECT_TRUE(flags.cancel.load());
    EXPECT_FALSE(latch.Cancel(StopCause::Stopped));
    EXPECT_EQ(latch.cause(), StopCause::WriteTimeout);
}

TEST(WatchRulesTest, WriteTimeoutAndListingPace) {
    const SteadyTime t0{};
    const WriteTimeout timeout{2s};
    // The limit is inclusive: 1999 ms is still in time, 2000 ms is not.
    EXPECT_FALSE(timeout.Expired(t0, t0 + 1999ms));
    EXPECT_TRUE(timeout.Expired(t0, t0 + 2s));
    EXPECT_EQ(timeout.Deadline(t0), t0 + 2s);

    const ScanPace told{true, 250ms, 2s};
    EXPECT_EQ(told.NextListing(t0, true), t0 + 2s);
    EXPECT_EQ(told.NextListing(t0, false), t0 + 250ms);  // a listing that could not tell
    const ScanPace untold{false, 250ms, 2s};
    EXPECT_EQ(untold.NextListing(t0, true), t0 + 250ms);
    EXPECT_EQ(untold.Tick(), 20ms);
    // The tick is 20 ms under a 250 ms interval but shrinks to the interval when that is shorter,
    // here 5 ms.
    EXPECT_EQ((ScanPace{false, 5ms, 2s}.Tick()), 5ms);
}

}  // namespace
}  // namespace vantor::job
