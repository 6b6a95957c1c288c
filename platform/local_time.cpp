#include "platform/local_time.h"

namespace vantor::platform {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long DaysFromCivil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

long SecondsOf(const std::tm& t) {
    return DaysFromCivil(t.tm_year + 1900L, static_cast<unsigned>(t.tm_mon + 1),
                         static_cast<unsigned>(t.tm_mday)) *
               86400L +
           t.tm_hour * 3600L + t.tm_min * 60L + t.tm_sec;
}

}  // namespace

// The offset is what separates the two readings of one instant, so it holds for that instant
// (daylight saving included) on every system, whatever its own notion of the zone's name.
LocalTime LocalTimeAt(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    LocalTime time;
    std::tm utc{};
    BreakDownTime(t, time.local, utc);
    time.offsetSeconds = SecondsOf(time.local) - SecondsOf(utc);
    return time;
}

}  // namespace vantor::platform
