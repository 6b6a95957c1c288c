#include "framework/time.h"

#include <ctime>
#include <cwchar>

namespace fw {

namespace {

// FILETIME counts 100 ns ticks from 1601-01-01 UTC.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

int DayOfYear(const SYSTEMTIME& t) {
    static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int year = t.wYear;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return kDaysBefore[t.wMonth - 1] + (leap && t.wMonth > 2 ? 1 : 0) + t.wDay - 1;
}

}  // namespace

CTime CTime::FromFileTime(const FILETIME& fileTime) {
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime);
    return CTime(ticks / kTicksPerSecond - kSecondsFrom1601To1970);
}

std::wstring CTime::Format(const wchar_t* pattern) const {
    if (pattern == nullptr || m_time < -kSecondsFrom1601To1970) {
        return {};
    }
    const auto ticks =
        static_cast<std::uint64_t>(m_time + kSecondsFrom1601To1970) * kTicksPerSecond;
    FILETIME fileTime{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // The zone comes from the system, not from the C runtime: the runtime reads TZ in its own
    // POSIX-like syntax and takes a zone name it can't parse for UTC.
    SYSTEMTIME utc;
    SYSTEMTIME local;
    if (!FileTimeToSystemTime(&fileTime, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return {};
    }
    std::tm tm{};
    tm.tm_year = local.wYear - 1900;
    tm.tm_mon = local.wMonth - 1;
    tm.tm_mday = local.wDay;
    tm.tm_hour = local.wHour;
    tm.tm_min = local.wMinute;
    tm.tm_sec = local.wSecond;
    tm.tm_wday = local.wDayOfWeek;
    tm.tm_yday = DayOfYear(local);
    tm.tm_isdst = -1;

    std::wstring text(64 + 4 * std::wcslen(pattern), L'\0');
    const std::size_t length = std::wcsftime(text.data(), text.size(), pattern, &tm);
    text.resize(length);
    return text;
}

}  // namespace fw
