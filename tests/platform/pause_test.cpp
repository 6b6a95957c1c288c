#include "platform/pause.h"

#include <gtest/gtest.h>

namespace vantor::platform {
namespace {

// However far below the system's timer tick, a pause is never cut short (Windows yields until it
// has passed).
TEST(ShortPauseTest, LastsAtLeastThePause) {
    using std::chrono::microseconds;
    for (const microseconds pause : {microseconds(0), microseconds(25), microseconds(400)}) {
        const auto start = std::chrono::steady_clock::now();
        ShortPause(pause);
        EXPECT_GE(std::chrono::steady_clock::now() - start, pause) << pause.count() << " us";
    }
}

}  // namespace
}  // namespace vantor::platform
