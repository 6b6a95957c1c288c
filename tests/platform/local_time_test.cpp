#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vantor::platform {
namespace {

#if !defined(_WIN32)
// The zone's offset at the instant asked for: half-hour zones, and daylight saving on one side of
// the change or the other. POSIX zone rules, so no time zone database is needed.
TEST(LocalTimeTest, OffsetIsTheZonesAtThatInstant) {
    const char* const saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    const struct {
        const char* zone;
        std::time_t when;  // seconds since 1970, UTC
        long offset;
        int hour;
    } cases[] = {
        {"UTC0", 1767603843, 0, 9},                            // 2026-01-05 09:04:03 UTC
        {"IST-5:30", 1767603843, 5 * 3600 + 30 * 60, 14},      // India, no daylight saving
        {"EST5EDT,M3.2.0,M11.1.0", 1767603843, -5 * 3600, 4},  // New York in winter
        {"EST5EDT,M3.2.0,M11.1.0", 1783242243, -4 * 3600, 5},  // ... and on 2026-07-05
        {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", 1767603843, 13 * 3600 + 45 * 60,
         22},  // Chatham Islands in their summer
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        const LocalTime time = LocalTimeAt(std::chrono::system_clock::from_time_t(c.when));
        EXPECT_EQ(time.offsetSeconds, c.offset) << c.zone;
        EXPECT_EQ(time.local.tm_hour, c.hour) << c.zone;
    }
    if (saved) {
        ::setenv("TZ", before.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}
#endif

}  // namespace
}  // namespace vantor::platform
