#pragma once
// The values that travel through late-bound automation calls: result codes,
// length-prefixed UTF-16 strings and tagged values. Plain data with free
// functions, because the layer above passes them through variable argument
// lists and copies tagged values bit for bit.

#include <cstddef>
#include <cstdint>

namespace qv::platform::automation {

// Negative codes are failures; 0 and 1 are the two kinds of success ("done" and
// "done, but no" or "nothing more"). The values are the ones the desktop
// platform's automation uses, so logs read the same on every platform.
using ResultCode = std::int32_t;

constexpr ResultCode failure_code(std::uint32_t bits) {
    return static_cast<ResultCode>(bits);
}

inline constexpr ResultCode kOk = 0;
inline constexpr ResultCode kFalse = 1;
inline constexpr ResultCode kFail = failure_code(0x80004005);
inline constexpr ResultCode kNoInterface = failure_code(0x80004002);
inline constexpr ResultCode kInvalidArgument = failure_code(0x80070057);
inline constexpr ResultCode kOutOfMemory = failure_code(0x8007000E);
inline constexpr ResultCode kMemberNotFound = failure_code(0x80020003);
inline constexpr ResultCode kParameterNotFound = failure_code(0x80020004);
inline constexpr ResultCode kTypeMismatch = failure_code(0x80020005);
inline constexpr ResultCode kUnknownName = failure_code(0x80020006);
inline constexpr ResultCode kException = failure_code(0x80020009);
inline constexpr ResultCode kOverflow = failure_code(0x8002000A);
inline constexpr ResultCode kBadParameterCount = failure_code(0x8002000E);
inline constexpr ResultCode kNotInitialized = failure_code(0x800401F0);
inline constexpr ResultCode kInvalidClassText = failure_code(0x800401F3);
inline constexpr ResultCode kObjectUnavailable = failure_code(0x800401E3);
inline constexpr ResultCode kInvalidMoniker = failure_code(0x800401E4);
inline constexpr ResultCode kClassNotRegistered = failure_code(0x80040154);

constexpr bool succeeded(ResultCode code) {
    return code >= 0;
}

// A UTF-16 text whose length in bytes sits in the 32 bits before its first unit
// and which is followed by a NUL unit, so it can hold NULs and odd byte counts
// and still be read as a C string. A null pointer is a valid, empty string.
using BString = char16_t*;

// A new string of `length` units copied from `text`, or of zero units when
// `text` is null; null when memory runs out.
BString bstring_alloc(const char16_t* text, std::size_t length);
// A new string holding `byte_count` raw bytes (null `bytes`: zeros).
BString bstring_alloc_bytes(const char* bytes, std::size_t byte_count);
void bstring_free(BString text);
std::uint32_t bstring_length(BString text);
std::uint32_t bstring_byte_length(BString text);

class Object;

// The tag of a value. The numbers are those of the desktop platform's tags.
enum class ValueType : std::uint16_t {
    empty = 0,
    null = 1,
    int32 = 3,
    float64 = 5,
    date = 7,  // days since 1899-12-30, the fraction is the time of day
    string = 8,
    object = 9,  // an object reached through its named members
    error = 10,
    boolean = 11,  // -1 for true, 0 for false
    unknown = 13,  // any object
    uint32 = 19,
};

// A tagged value. It owns its string and holds one reference on its object;
// variant_clear gives both back.
struct Variant {
    ValueType type = ValueType::empty;
    union {
        std::int32_t int32 = 0;
        std::uint32_t uint32;
        double float64;
        double date;
        BString string;
        Object* object;
        ResultCode error;
        std::int16_t boolean;
    };
};

inline constexpr std::int16_t kTrue = -1;
inline constexpr std::int16_t kFalseValue = 0;

// Flag of variant_change_type: booleans become the words "True" and "False"
// rather than the numbers -1 and 0.
inline constexpr unsigned kLocalBool = 0x10;

void variant_init(Variant& value);
// Frees what the value owns and leaves it empty.
ResultCode variant_clear(Variant& value);
// A deep copy: the string is duplicated, the object gains a reference.
ResultCode variant_copy(Variant& destination, const Variant& source);
// `destination` becomes `source` converted to `type`; the two may be the same
// value. On failure `destination` is left as it was (unless it is `source`).
// null converts to nothing; numbers and texts convert both ways within range
// (kOverflow beyond it, kTypeMismatch for text that is no number); empty
// becomes 0, "" or a null object.
ResultCode variant_change_type(Variant& destination, const Variant& source, unsigned flags,
                               ValueType type);

}  // namespace qv::platform::automation
