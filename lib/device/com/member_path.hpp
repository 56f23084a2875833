#pragma once
// The reading of member paths and type letters behind dispatch.hpp, with the
// arguments drawn from a source that is a variable argument list in the public
// functions and can be anything else where no such list exists (a fuzzer).

#include "platform/automation/automation_object.hpp"
#include "platform/automation/automation_time.hpp"

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace qv::com {

using platform::automation::BString;
using platform::automation::FileTime;
using platform::automation::Object;
using platform::automation::ResultCode;
using platform::automation::SystemTime;
using platform::automation::ValueType;
using platform::automation::Variant;

inline constexpr std::size_t kPathBufferUnits = 512;  // 511 characters and the NUL
inline constexpr std::size_t kMaxSegmentArguments = 25;

// Hands out the arguments of one call in order, one call per type letter.
class ArgumentSource {
public:
    virtual ~ArgumentSource() = default;
    virtual std::int32_t int32() = 0;             // d p b
    virtual std::uint32_t uint32() = 0;           // u
    virtual double real() = 0;                    // e D
    virtual std::int64_t time() = 0;              // t
    virtual BString bstring() = 0;                // B
    virtual const char16_t* utf16() = 0;          // S
    virtual const char* narrow() = 0;             // s
    virtual const SystemTime* system_time() = 0;  // W
    virtual const FileTime* file_time() = 0;      // f
    virtual Object* object() = 0;                 // o O
    virtual const Variant* variant() = 0;         // v
};

// The arguments of a variable argument list, taken with the types the letters
// name. The list is copied, so the caller's own stays unread.
class VaListArguments final : public ArgumentSource {
public:
    explicit VaListArguments(std::va_list arguments) { va_copy(arguments_, arguments); }
    ~VaListArguments() override { va_end(arguments_); }
    VaListArguments(const VaListArguments&) = delete;
    VaListArguments& operator=(const VaListArguments&) = delete;

    std::int32_t int32() override { return va_arg(arguments_, std::int32_t); }
    std::uint32_t uint32() override { return va_arg(arguments_, std::uint32_t); }
    double real() override { return va_arg(arguments_, double); }
    std::int64_t time() override { return va_arg(arguments_, std::int64_t); }
    BString bstring() override { return va_arg(arguments_, BString); }
    const char16_t* utf16() override { return va_arg(arguments_, const char16_t*); }
    const char* narrow() override { return va_arg(arguments_, const char*); }
    const SystemTime* system_time() override { return va_arg(arguments_, const SystemTime*); }
    const FileTime* file_time() override { return va_arg(arguments_, const FileTime*); }
    Object* object() override { return va_arg(arguments_, Object*); }
    const Variant* variant() override { return va_arg(arguments_, const Variant*); }

private:
    std::va_list arguments_;
};

// The converted arguments of one segment, last argument first in the last
// `count` slots, as an invocation takes them. Strings the reading allocated
// are freed when the arguments go.
class SegmentArguments {
public:
    SegmentArguments() = default;
    ~SegmentArguments() { clear(); }
    SegmentArguments(const SegmentArguments&) = delete;
    SegmentArguments& operator=(const SegmentArguments&) = delete;

    // Reads the segment (a NUL-terminated text the reading may cut with NULs):
    // ends the member name and takes one argument per "%" and letter. On failure
    // nothing stays allocated.
    ResultCode read(char16_t* segment, ArgumentSource& source);

    const char16_t* name() const { return name_; }
    std::uint32_t count() const { return count_; }
    Variant* arguments() { return slots_.data() + (kMaxSegmentArguments - count_); }
    void clear();

private:
    ResultCode take(char16_t letter, ArgumentSource& source, Variant& slot, bool& owned);

    std::array<Variant, kMaxSegmentArguments> slots_{};
    std::array<bool, kMaxSegmentArguments> owned_{};
    std::uint32_t count_ = 0;
    const char16_t* name_ = nullptr;
};

// What a type letter asks of a result (T resolved); nothing for letters that
// are no result type.
bool result_type_of(char16_t letter, ValueType& type);

// The unicode choice of dispatch_initialize; T reads as S when it is set.
bool unicode_strings();

// Frees the strings a member that failed with kException reported and leaves
// `info` empty.
void free_exception_strings(platform::automation::ExceptionInfo& info);

// dispatch_invoke and dispatch_get_value with any argument source.
ResultCode invoke_path(unsigned flags, ValueType wanted, Variant* result, Object* object,
                       const char16_t* path, ArgumentSource& arguments);
ResultCode get_value(const char* result_type, void* out, Object* object, const char16_t* path,
                     ArgumentSource& arguments);

}  // namespace qv::com
