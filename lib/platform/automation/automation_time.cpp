/*
 * Converts between broken-down calendar fields and 100-nanosecond tick counts since 1601-01-01 by
 * way of a day count since 1970-01-01. Each direction validates its input first. It then splits
 * the time into whole days and seconds of the day, and maps days to a date with a pair of
 * closed-form calendar routines offset by kEpochDays.
 */
#include "platform/automation/automation_time.hpp"

namespace qv::platform::automation {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDays = 134'774;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // Counting years from March puts the leap day at the end of the year. For 1970-01-01: year
    // 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 4 * 146097 + 135080 -
    // 719468 gives 0.
    year -= month <= 2 ? 1 : 0;
    // Floors the division for negative years; an era spans 400 years, or 146097 days.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t days) {
    // Inverse of days_from_civil. Day 0 gives day_of_era 135080, year_of_era 369, day_of_year 306,
    // shifted_month 10, day 1, month 1, and year 369 + 1600 + 1 = 1970.
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const std::int64_t year =
        static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

constexpr bool is_leap(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr unsigned days_in_month(unsigned year, unsigned month) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool system_time_to_file_time(const SystemTime& time, FileTime& out) {
    // A 29 February passes only in a leap year, and 1601-01-01 00:00:00.000 is the earliest
    // accepted time, mapping to tick 0.
    if (time.year < 1601 || time.year > 30827 || time.month < 1 || time.month > 12 ||
        time.day < 1 || time.day > days_in_month(time.year, time.month) || time.hour > 23 ||
        time.minute > 59 || time.second > 59 || time.milliseconds > 999) {
        return false;
    }
    const std::int64_t days = days_from_civil(time.year, time.month, time.day) + kEpochDays;
    const std::int64_t seconds =
        days * kSecondsPerDay + time.hour * 3600 + time.minute * 60 + time.second;
    out.ticks = static_cast<std::uint64_t>(seconds) * kTicksPerSecond +
                std::uint64_t{time.milliseconds} * 10'000;
    return true;
}

bool file_time_to_system_time(const FileTime& time, SystemTime& out) {
    // Keeps the tick count within the signed range used for seconds and days below.
    if (time.ticks >= (std::uint64_t{1} << 63)) {
        return false;
    }
    const auto seconds = static_cast<std::int64_t>(time.ticks / kTicksPerSecond);
    const std::int64_t days = seconds / kSecondsPerDay;
    const std::int64_t second_of_day = seconds % kSecondsPerDay;
    const CivilDate date = civil_from_days(days - kEpochDays);
    out.year = static_cast<std::uint16_t>(date.year);
    out.month = static_cast<std::uint16_t>(date.month);
    out.day = static_cast<std::uint16_t>(date.day);
    // 1601-01-01 was a Monday.
    out.day_of_week = static_cast<std::uint16_t>((days + 1) % 7);
    out.hour = static_cast<std::uint16_t>(second_of_day / 3600);
    out.minute = static_cast<std::uint16_t>(second_of_day / 60 % 60);
    out.second = static_cast<std::uint16_t>(second_of_day % 60);
    // Ticks below a millisecond are dropped, not rounded.
    out.milliseconds = static_cast<std::uint16_t>(time.ticks % kTicksPerSecond / 10'000);
    return true;
}

}  // namespace qv::platform::automation
