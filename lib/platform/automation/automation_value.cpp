/*
 * Implements length-prefixed UTF-16 strings and the tagged Variant values built on them: copying,
 * clearing and converting between types. A string pointer addresses the characters just after a
 * 32-bit byte count, with NUL bytes after them, all in one malloc block that bstring_free frees
 * from its start. Variants own the string or object reference they hold. Copy and conversion build
 * their result in a separate value and replace the destination only on success, clearing what it
 * held. Conversion goes through a numeric or text form of the source, chosen by the target type.
 */
#include "platform/automation/automation_value.hpp"

#include "platform/automation/automation_object.hpp"
#include "platform/automation/automation_time.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform::automation {
namespace {

// The byte count is stored as 32 bits, and the block must stay addressable.
constexpr std::size_t kMaxBytes = 0x7FFF'FFF0;

// The block starts one 32-bit count before the characters.
std::uint32_t* header_of(BString text) {
    return reinterpret_cast<std::uint32_t*>(text) - 1;
}

BString allocate(std::size_t byte_count) {
    // Refuses sizes whose count would not fit the header; callers then see nullptr, as for a
    // failed malloc.
    if (byte_count > kMaxBytes) {
        return nullptr;
    }
    // The header, the bytes and a NUL unit (two NUL bytes after an odd count).
    void* block = std::malloc(sizeof(std::uint32_t) + byte_count + 2 * sizeof(char16_t));
    if (block == nullptr) {
        return nullptr;
    }
    auto* header = static_cast<std::uint32_t*>(block);
    *header = static_cast<std::uint32_t>(byte_count);
    auto* bytes = reinterpret_cast<char*>(header + 1);
    // The trailing zeros make the text NUL-terminated whatever its length.
    std::memset(bytes + byte_count, 0, 2 * sizeof(char16_t));
    return reinterpret_cast<BString>(bytes);
}

BString bstring_from(std::u16string_view text) {
    return bstring_alloc(text.data(), text.size());
}

BString bstring_from_ascii(std::string_view text) {
    // Widens each byte to one unit, which matches the text only for ASCII, all that the formatters
    // here produce.
    const std::u16string wide(text.begin(), text.end());
    return bstring_from(wide);
}

std::u16string_view view_of(BString text) {
    return text == nullptr ? std::u16string_view()
                           : std::u16string_view(text, bstring_length(text));
}

// A number in a text: leading and trailing blanks allowed, nothing else.
std::optional<double> parse_number(BString text) {
    const std::string narrow = utf16_to_utf8(view_of(text));
    const std::size_t first = narrow.find_first_not_of(" \t");
    const std::size_t last = narrow.find_last_not_of(" \t");
    // Empty or all-blank text has no number.
    if (first == std::string::npos) {
        return std::nullopt;
    }
    const char* begin = narrow.data() + first;
    const char* end = narrow.data() + last + 1;
    // A leading '+' is skipped because std::from_chars does not accept one; " +12.5 " parses as
    // 12.5, while "12abc" fails because stop falls short of end.
    if (*begin == '+') {
        ++begin;
    }
    double number = 0;
    const auto [stop, error] = std::from_chars(begin, end, number);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return number;
}

// The numeric value of a source, or why there is none.
struct Number {
    ResultCode result = kOk;
    double value = 0;
};

Number number_of(const Variant& source) {
    switch (source.type) {
        case ValueType::empty:
            return {kOk, 0};
        case ValueType::int32:
            return {kOk, static_cast<double>(source.int32)};
        case ValueType::uint32:
            return {kOk, static_cast<double>(source.uint32)};
        case ValueType::float64:
            return {kOk, source.float64};
        case ValueType::date:
            return {kOk, source.date};
        case ValueType::boolean:
            // True counts as -1, matching the unflagged text form "-1".
            return {kOk, source.boolean != 0 ? -1.0 : 0.0};
        case ValueType::string:
            if (const auto number = parse_number(source.string)) {
                return {kOk, *number};
            }
            return {kTypeMismatch, 0};
        default:
            return {kTypeMismatch, 0};
    }
}

// Rounds half to even, as the platform's numeric conversions do.
template <class Integer>
ResultCode to_integer(double value, Integer& out) {
    // nearbyint follows the current rounding mode, by default to nearest with ties to even, so 2.5
    // gives 2 and 3.5 gives 4. A NaN fails both comparisons and reports kOverflow.
    const double rounded = std::nearbyint(value);
    if (!(rounded >= static_cast<double>(std::numeric_limits<Integer>::min()) &&
          rounded <= static_cast<double>(std::numeric_limits<Integer>::max()))) {
        return kOverflow;
    }
    out = static_cast<Integer>(rounded);
    return kOk;
}

std::string format_double(double value) {
    char buffer[64];
    // std::to_chars without a format gives the shortest text that reads back as the same double,
    // so 0.1 gives "0.1"; a failure yields empty text.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string();
}

// "YYYY-MM-DD hh:mm:ss" of a date, rounded to the second.
std::optional<std::string> format_date(double date) {
    // Dates before 1899-12-30 count whole days backwards and the time forwards.
    const double day = date < 0 ? std::ceil(date) : std::floor(date);
    // For -1.25 the day is -1 and the fraction 0.25, so seconds is -86400 + 21600 = -64800, which
    // formats as 1899-12-29 06:00:00.
    const double fraction = std::fabs(date - day);
    const double seconds = std::nearbyint(day * 86'400 + fraction * 86'400);
    // 1601-01-01 is 109205 days before 1899-12-30.
    const double since_1601 = seconds + 109'205.0 * 86'400;
    // The bounds also reject NaN and keep the tick count below 2^63, so file_time_to_system_time
    // accepts it.
    if (!(since_1601 >= 0 && since_1601 < 9e11)) {
        return std::nullopt;
    }
    SystemTime time;
    const FileTime ticks{static_cast<std::uint64_t>(since_1601) * kTicksPerSecond};
    if (!file_time_to_system_time(ticks, time)) {
        return std::nullopt;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{time.year},
                  unsigned{time.month}, unsigned{time.day}, unsigned{time.hour},
                  unsigned{time.minute}, unsigned{time.second});
    return std::string(buffer);
}

// The text of a source that is no string (a string is copied as it is).
ResultCode text_of(const Variant& source, unsigned flags, BString& out) {
    std::string text;
    switch (source.type) {
        // An empty source becomes an empty string, not a null one.
        case ValueType::empty:
            break;
        case ValueType::int32:
            text = std::to_string(source.int32);
            break;
        case ValueType::uint32:
            text = std::to_string(source.uint32);
            break;
        case ValueType::float64:
            text = format_double(source.float64);
            break;
        case ValueType::boolean:
            // kLocalBool selects words; otherwise true is "-1", as number_of counts it.
            if ((flags & kLocalBool) != 0) {
                text = source.boolean != 0 ? "True" : "False";
            } else {
                text = source.boolean != 0 ? "-1" : "0";
            }
            break;
        case ValueType::date:
            if (const auto formatted = format_date(source.date)) {
                text = *formatted;
                break;
            }
            return kOverflow;
        default:
            return kTypeMismatch;
    }
    out = bstring_from_ascii(text);
    return out == nullptr ? kOutOfMemory : kOk;
}

// Converts into `out`, which starts empty; `out` owns whatever it holds.
ResultCode convert(const Variant& source, unsigned flags, ValueType type, Variant& out) {
    // null and error values convert only to their own type.
    if (source.type == ValueType::null || source.type == ValueType::error) {
        return type == source.type ? variant_copy(out, source) : kTypeMismatch;
    }
    // Same type is a plain copy, which is how strings reach a string target.
    if (type == source.type) {
        return variant_copy(out, source);
    }
    ResultCode result = kOk;
    switch (type) {
        case ValueType::empty:
            // Converting to empty leaves out empty.
            return kOk;
        case ValueType::string: {
            BString text = nullptr;
            result = text_of(source, flags, text);
            if (succeeded(result)) {
                out.type = ValueType::string;
                out.string = text;
            }
            return result;
        }
        case ValueType::boolean: {
            if (source.type == ValueType::string) {
                const std::u16string_view text = view_of(source.string);
                // "TRUE" or "false" in any ASCII case are taken as words; other strings go through
                // number_of, so "2" gives true and "yes" a type mismatch.
                if (equals_ignoring_ascii_case(text, u"true") ||
                    equals_ignoring_ascii_case(text, u"false")) {
                    out.type = ValueType::boolean;
                    out.boolean = equals_ignoring_ascii_case(text, u"true") ? kTrue : kFalseValue;
                    return kOk;
                }
            }
            const Number number = number_of(source);
            if (succeeded(number.result)) {
                out.type = ValueType::boolean;
                out.boolean = number.value != 0 ? kTrue : kFalseValue;
            }
            return number.result;
        }
        case ValueType::int32:
        case ValueType::uint32:
        case ValueType::float64:
        case ValueType::date: {
            const Number number = number_of(source);
            if (!succeeded(number.result)) {
                return number.result;
            }
            // Built separately so out stays empty when the range check fails.
            Variant converted;
            converted.type = type;
            if (type == ValueType::int32) {
                result = to_integer(number.value, converted.int32);
            } else if (type == ValueType::uint32) {
                result = to_integer(number.value, converted.uint32);
            } else if (!std::isfinite(number.value)) {
                result = kOverflow;
            } else if (type == ValueType::float64) {
                converted.float64 = number.value;
            } else {
                converted.date = number.value;
            }
            if (succeeded(result)) {
                out = converted;
            }
            return result;
        }
        case ValueType::object:
        case ValueType::unknown: {
            // Empty converts to a null object of the requested kind.
            if (source.type == ValueType::empty) {
                out.type = type;
                out.object = nullptr;
                return kOk;
            }
            if (source.type != ValueType::object && source.type != ValueType::unknown) {
                return kTypeMismatch;
            }
            Object* object = nullptr;
            if (source.object != nullptr) {
                // object asks for dispatch and unknown for the base interface; the new reference
                // belongs to out, and a null source pointer stays null.
                result = source.object->query(
                    type == ValueType::object ? Interface::dispatch : Interface::unknown, &object);
                if (!succeeded(result)) {
                    return kTypeMismatch;
                }
            }
            out.type = type;
            out.object = object;
            return kOk;
        }
        default:
            return kTypeMismatch;
    }
}

}  // namespace

BString bstring_alloc(const char16_t* text, std::size_t length) {
    // Checked before multiplying so length * 2 cannot overflow.
    if (length > kMaxBytes / sizeof(char16_t)) {
        return nullptr;
    }
    BString out = allocate(length * sizeof(char16_t));
    if (out != nullptr) {
        if (text != nullptr) {
            std::memcpy(out, text, length * sizeof(char16_t));
        } else {
            // With no text the characters are zeroed.
            std::memset(out, 0, length * sizeof(char16_t));
        }
    }
    return out;
}

BString bstring_alloc_bytes(const char* bytes, std::size_t byte_count) {
    BString out = allocate(byte_count);
    if (out != nullptr) {
        if (bytes != nullptr) {
            std::memcpy(out, bytes, byte_count);
        } else {
            std::memset(out, 0, byte_count);
        }
    }
    return out;
}

void bstring_free(BString text) {
    if (text != nullptr) {
        std::free(header_of(text));
    }
}

std::uint32_t bstring_byte_length(BString text) {
    return text == nullptr ? 0 : *header_of(text);
}

std::uint32_t bstring_length(BString text) {
    // An odd byte count drops its last byte from the length.
    return bstring_byte_length(text) / static_cast<std::uint32_t>(sizeof(char16_t));
}

void variant_init(Variant& value) {
    value = Variant();
}

ResultCode variant_clear(Variant& value) {
    if (value.type == ValueType::string) {
        bstring_free(value.string);
    } else if ((value.type == ValueType::object || value.type == ValueType::unknown) &&
               value.object != nullptr) {
        value.object->release();
    }
    // Reset to empty after releasing, so a second clear releases nothing again.
    value = Variant();
    return kOk;
}

ResultCode variant_copy(Variant& destination, const Variant& source) {
    // Self-copy returns at once; otherwise clearing the destination would free what the copy came
    // from.
    if (&destination == &source) {
        return kOk;
    }
    Variant copy = source;
    // The source is duplicated before the destination is cleared. A failed allocation then leaves
    // the destination untouched, and a destination holding the same object cannot drop its last
    // reference before add_ref runs.
    if (source.type == ValueType::string && source.string != nullptr) {
        copy.string = bstring_alloc_bytes(reinterpret_cast<const char*>(source.string),
                                          bstring_byte_length(source.string));
        if (copy.string == nullptr) {
            return kOutOfMemory;
        }
    } else if ((source.type == ValueType::object || source.type == ValueType::unknown) &&
               source.object != nullptr) {
        source.object->add_ref();
    }
    variant_clear(destination);
    destination = copy;
    return kOk;
}

ResultCode variant_change_type(Variant& destination, const Variant& source, unsigned flags,
                               ValueType type) {
    Variant converted;
    // convert reads source before destination is cleared, so converting a value in place works.
    const ResultCode result = convert(source, flags, type, converted);
    if (!succeeded(result)) {
        // Clears anything convert may have put into converted.
        variant_clear(converted);
        return result;
    }
    variant_clear(destination);  // also clears `source` when it is the same value
    destination = converted;
    return kOk;
}

}  // namespace qv::platform::automation
