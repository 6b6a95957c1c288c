#pragma once
// Local time with the zone it is in.

#include <chrono>
#include <ctime>

namespace vantor::platform {

struct LocalTime {
    std::tm local{};
    long offsetSeconds = 0;  // the zone's offset east of UTC when the time was taken
};

LocalTime LocalTimeAt(std::chrono::system_clock::time_point when);

// t broken down as local time and as UTC, through the system's thread-safe calls (one backend per
// platform); false when the system can't.
bool BreakDownTime(std::time_t t, std::tm& local, std::tm& utc);

}  // namespace vantor::platform
