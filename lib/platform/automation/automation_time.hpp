#pragma once
// Calendar times as the automation layer exchanges them: broken down into
// fields, or counted in 100-nanosecond ticks since 1601-01-01 00:00 UTC.

#include <cstdint>

namespace qv::platform::automation {

struct SystemTime {
    std::uint16_t year = 0;         // 1601 to 30827
    std::uint16_t month = 0;        // 1 to 12
    std::uint16_t day_of_week = 0;  // 0 is Sunday; ignored on input
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t milliseconds = 0;
};

struct FileTime {
    std::uint64_t ticks = 0;
};

inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;

// False for fields out of range (a 31st of April, a 25th hour, a year before
// 1601 or after 30827).
bool system_time_to_file_time(const SystemTime& time, FileTime& out);
// False for counts of 2^63 ticks or more.
bool file_time_to_system_time(const FileTime& time, SystemTime& out);

}  // namespace qv::platform::automation
