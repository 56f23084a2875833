/*
 * Converts between UTF-8 text and the automation layer's BString, and between file-time ticks,
 * system time, Unix time and the automation date. The automation date counts days from 1899-12-30,
 * with the fraction giving the time of day. System time always goes through FileTime ticks, so
 * those functions reuse the file-time conversions and their range checks. Every function returns a
 * ResultCode and writes its out-parameter only on success.
 */
#include "device/com/conversions.hpp"

#include "platform/text/unicode.hpp"

#include <cmath>
#include <ctime>
#include <string>
#include <string_view>

namespace qv::com {
namespace {

namespace automation = platform::automation;

// 86,400 seconds at 10 million ticks each, so a tick is 100 nanoseconds.
constexpr std::uint64_t kTicksPerDay = 864'000'000'000;
// 1601-01-01 to 1899-12-30: 109205 days.
constexpr std::uint64_t kDateEpochTicks = 94'353'120'000'000'000;
// The same epoch in days, so -kDateEpochDays is the date of tick 0 and the lowest date that
// converts.
constexpr double kDateEpochDays = 109'205;
// 10000-01-01, the first moment a date cannot show.
constexpr std::uint64_t kYear10000Ticks = 2'650'467'744'000'000'000;
// 1970-01-01 as a date.
constexpr double kUnixEpochDate = 25'569;
// 2038-01-19 03:14:07, the last second a 32-bit time could count.
constexpr double kLastTimeDate = 50'424.1348;

}  // namespace

ResultCode string_to_bstr(const char* text, BString* out) {
    if (out == nullptr) {
        return automation::kInvalidArgument;
    }
    // A null text gives a null BString and counts as success.
    if (text == nullptr) {
        *out = nullptr;
        return automation::kOk;
    }
    const std::u16string wide = platform::utf8_to_utf16(text);
    BString converted = automation::bstring_alloc(wide.data(), wide.size());
    if (converted == nullptr) {
        return automation::kOutOfMemory;
    }
    *out = converted;
    return automation::kOk;
}

ResultCode bstr_to_string(BString text, char** out) {
    if (out == nullptr) {
        return automation::kInvalidArgument;
    }
    // A null BString is read as empty text.
    const std::string narrow = platform::utf16_to_utf8(
        std::u16string_view(text == nullptr ? u"" : text, automation::bstring_length(text)));
    // The UTF-8 bytes are returned in a byte BString, so they are released with
    // free_narrow_string, which frees them as a BString.
    BString bytes = automation::bstring_alloc_bytes(narrow.data(), narrow.size());
    if (bytes == nullptr) {
        return automation::kOutOfMemory;
    }
    *out = reinterpret_cast<char*>(bytes);
    return automation::kOk;
}

void free_narrow_string(char* text) {
    automation::bstring_free(reinterpret_cast<BString>(text));
}

ResultCode file_time_to_variant_time(const FileTime* time, double* out) {
    if (time == nullptr || out == nullptr) {
        return automation::kInvalidArgument;
    }
    // 500 ticks (50 microseconds), so that a date read back, which is truncated to
    // whole ticks, does not fall just short of the millisecond it came from.
    const std::uint64_t ticks = time->ticks + 500;
    // The first test catches a sum that wrapped past 2^64; the second refuses any time from the
    // year 10000 on.
    if (ticks < time->ticks || ticks >= kYear10000Ticks) {
        return automation::kInvalidArgument;
    }
    const auto since_epoch =
        static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kDateEpochTicks);
    // kDateEpochTicks plus 1.5 days of ticks gives exactly 1.5, noon on 1899-12-31.
    double date = static_cast<double>(since_epoch) / static_cast<double>(kTicksPerDay);
    // For example, six hours before the epoch gives -0.25 raw; floor gives -1, so the result is 2
    // × (-1) + 0.25 = -1.75, which is day -1 at 18:00, the same moment.
    if (date < 0) {
        // Whole days count back, the time of day forward.
        date = 2 * std::floor(date) - date;
    }
    *out = date;
    return automation::kOk;
}

ResultCode variant_time_to_file_time(double date, FileTime* out) {
    if (out == nullptr) {
        return automation::kInvalidArgument;
    }
    if (date < 0) {
        // This reverses the encoding: -1.75 gives 2 × (-1) + 1.75 = -0.25 days of raw offset.
        date = 2 * std::ceil(date) - date;
    }
    // The negated comparison also refuses NaN.
    if (!(date >= -kDateEpochDays)) {
        return automation::kInvalidArgument;
    }
    const double ticks =
        date * static_cast<double>(kTicksPerDay) + static_cast<double>(kDateEpochTicks);
    // The limit is 2^64, the first value the unsigned ticks cannot hold; the negated comparison
    // also refuses NaN and infinity.
    if (!(ticks < 18'446'744'073'709'551'616.0)) {
        return automation::kInvalidArgument;
    }
    // The cast truncates toward zero, which is why file_time_to_variant_time adds its 500 ticks.
    out->ticks = static_cast<std::uint64_t>(ticks);
    return automation::kOk;
}

ResultCode system_time_to_variant_time(const SystemTime* time, double* out) {
    if (time == nullptr || out == nullptr) {
        return automation::kInvalidArgument;
    }
    FileTime ticks;
    // A system time the platform refuses to convert is reported as an invalid argument.
    if (!platform::automation::system_time_to_file_time(*time, ticks)) {
        return automation::kInvalidArgument;
    }
    return file_time_to_variant_time(&ticks, out);
}

ResultCode variant_time_to_system_time(double date, SystemTime* out) {
    if (out == nullptr) {
        return automation::kInvalidArgument;
    }
    FileTime ticks;
    const ResultCode result = variant_time_to_file_time(date, &ticks);
    // The file-time conversion's own failure code is passed through unchanged.
    if (!automation::succeeded(result)) {
        return result;
    }
    SystemTime time;
    if (!platform::automation::file_time_to_system_time(ticks, time)) {
        return automation::kInvalidArgument;
    }
    *out = time;
    return automation::kOk;
}

ResultCode time_t_to_variant_time(std::int64_t time, double* out) {
    if (out == nullptr) {
        return automation::kInvalidArgument;
    }
    // The offset of that very moment: taking the offset of the local zone's
    // standard time instead puts every summer date an hour off.
    const std::time_t moment = static_cast<std::time_t>(time);
    std::tm local{};
    // localtime_r fills tm_gmtoff with the zone's offset east of UTC at that moment.
    if (::localtime_r(&moment, &local) == nullptr) {
        return automation::kFail;
    }
    // Time 0 in a zone at UTC+1 gives 3,600 local seconds, so the date is 25,569 + 3,600 / 86,400,
    // about 25,569.0417.
    const auto local_seconds = static_cast<double>(time) + static_cast<double>(local.tm_gmtoff);
    *out = local_seconds / 86'400 + kUnixEpochDate;
    return automation::kOk;
}

ResultCode variant_time_to_time_t(double date, std::int64_t* out) {
    if (out == nullptr) {
        return automation::kInvalidArgument;
    }
    // Only dates from 1970-01-01 through kLastTimeDate are accepted, and the negated form also
    // refuses NaN.
    if (!(date >= kUnixEpochDate && date <= kLastTimeDate)) {
        return automation::kInvalidArgument;
    }
    // Adding 0.5 rounds to the nearest second, making up for the fraction lost in the double.
    const auto wall_clock = static_cast<std::time_t>((date - kUnixEpochDate) * 86'400 + 0.5);
    std::tm fields{};
    // gmtime_r only splits the wall-clock seconds into fields with no offset; mktime then reads
    // those fields as local time.
    if (::gmtime_r(&wall_clock, &fields) == nullptr) {
        return automation::kFail;
    }
    fields.tm_isdst = -1;  // whichever offset the local zone had then
    const std::time_t local = std::mktime(&fields);
    // mktime returns -1 when the local fields cannot be turned into a time.
    if (local == static_cast<std::time_t>(-1)) {
        return automation::kFail;
    }
    *out = static_cast<std::int64_t>(local);
    return automation::kOk;
}

}  // namespace qv::com
