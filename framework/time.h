#pragma once
// A point in time as whole seconds since 1970-01-01 00:00 UTC, shown in the local time zone.

#include <windows.h>

#include <cstdint>
#include <string>

namespace fw {

class CTime {
public:
    CTime() = default;
    explicit CTime(std::int64_t secondsSince1970) : m_time(secondsSince1970) {}

    // Whole seconds; the fraction of the file time is dropped.
    static CTime FromFileTime(const FILETIME& fileTime);

    std::int64_t GetTime() const { return m_time; }

    // The time in the local zone (with the daylight-saving rule of that date), formatted by a
    // wcsftime pattern such as L" %Y%m%d %H%M%S": every numeric field keeps its leading zeros.
    // Empty when the time can't be expressed as a calendar date.
    std::wstring Format(const wchar_t* pattern) const;

    friend bool operator==(const CTime&, const CTime&) = default;

private:
    std::int64_t m_time = 0;
};

}  // namespace fw
