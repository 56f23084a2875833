// Drives the automation layer with arbitrary member paths and result types:
// the text before the first newline is the path (one byte per character), the
// bytes after it feed the arguments its type letters ask for. Whatever the
// path, the call must end without a crash and without keeping any object or
// string alive that it does not hand out.
#include "device/com/conversions.hpp"
#include "device/com/member_path.hpp"
#include "platform/automation/automation_object.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace automation = qv::platform::automation;
using automation::BString;
using automation::Object;
using automation::ResultCode;
using automation::ValueType;
using automation::Variant;

// Answers every short name: names starting with "C" yield a new object, with
// "E" their first argument, with "N" null, with "F" an exception, anything
// else a text.
class Echo : public Object {
public:
    ResultCode member_id(std::u16string_view name, automation::MemberId& id) noexcept override {
        if (name.size() > 64) {
            return automation::kUnknownName;
        }
        id = name.empty() ? 0 : static_cast<automation::MemberId>(name[0]);
        return automation::kOk;
    }

    ResultCode invoke(automation::MemberId id, unsigned,
                      const automation::InvokeParameters& parameters, Variant* result,
                      automation::ExceptionInfo* exception) noexcept override {
        Variant out;
        if (id == 'C') {
            out.type = ValueType::object;
            out.object = new Echo;
        } else if (id == 'E' && parameters.count > 0) {
            automation::variant_copy(out, parameters.arguments[parameters.count - 1]);
        } else if (id == 'N') {
            out.type = ValueType::null;
        } else if (id == 'F') {
            exception->description = automation::bstring_alloc(u"no", 2);
            return automation::kException;
        } else {
            out.type = ValueType::string;
            out.string = automation::bstring_alloc(u"12", 2);
        }
        if (result != nullptr) {
            *result = out;
        } else {
            automation::variant_clear(out);
        }
        return automation::kOk;
    }

protected:
    bool offers(automation::Interface wanted) const noexcept override {
        return wanted == automation::Interface::unknown ||
               wanted == automation::Interface::dispatch;
    }
};

// Arguments made from the fuzzer's bytes; pointers point at values it owns.
class FuzzArguments : public qv::com::ArgumentSource {
public:
    // A path of 511 characters holds at most 255 type letters: the pointers
    // handed out stay valid for the whole call.
    FuzzArguments(std::string_view bytes, Object* object) : bytes_(bytes), object_(object) {
        times_.reserve(256);
        file_times_.reserve(256);
        variants_.reserve(256);
    }
    ~FuzzArguments() override {
        for (BString text : strings_) {
            automation::bstring_free(text);
        }
    }

    std::int32_t int32() override { return static_cast<std::int32_t>(take<std::uint32_t>()); }
    std::uint32_t uint32() override { return take<std::uint32_t>(); }
    double real() override { return take<double>(); }
    std::int64_t time() override { return take<std::int64_t>(); }
    BString bstring() override {
        if (take<std::uint8_t>() % 2 == 0) {
            return nullptr;
        }
        strings_.push_back(automation::bstring_alloc(u"given", 5));
        return strings_.back();
    }
    const char16_t* utf16() override {
        static const char16_t kBroken[] = {u'a', 0xD800, u'b', 0};
        switch (take<std::uint8_t>() % 3) {
            case 0:
                return nullptr;
            case 1:
                return u"wide";
            default:
                return kBroken;
        }
    }
    const char* narrow() override {
        switch (take<std::uint8_t>() % 3) {
            case 0:
                return nullptr;
            case 1:
                return "narrow";
            default:
                return "x\xC3";
        }
    }
    const automation::SystemTime* system_time() override {
        times_.push_back(take<automation::SystemTime>());
        return take<std::uint8_t>() % 4 == 0 ? nullptr : &times_.back();
    }
    const automation::FileTime* file_time() override {
        file_times_.push_back(take<automation::FileTime>());
        return &file_times_.back();
    }
    Object* object() override { return take<std::uint8_t>() % 2 == 0 ? nullptr : object_; }
    const Variant* variant() override {
        Variant value;
        value.type = ValueType::int32;
        value.int32 = int32();
        variants_.push_back(value);
        return take<std::uint8_t>() % 4 == 0 ? nullptr : &variants_.back();
    }

private:
    template <class T>
    T take() {
        T value{};
        const std::size_t n = std::min(sizeof value, bytes_.size());
        if (n == 0) {
            return value;  // an empty view may have no data at all, and memcpy wants some
        }
        std::memcpy(&value, bytes_.data(), n);
        bytes_.remove_prefix(n);
        return value;
    }

    std::string_view bytes_;
    Object* object_;
    std::vector<BString> strings_;
    std::vector<automation::SystemTime> times_;
    std::vector<automation::FileTime> file_times_;
    std::vector<Variant> variants_;
};

union Output {
    std::int32_t int32;
    std::uint32_t uint32;
    double real;
    std::int64_t time;
    BString string;
    char* narrow;
    automation::SystemTime system_time;
    automation::FileTime file_time;
    Object* object;
    Variant variant;
};

// Frees what a successful call handed out.
void release(char letter, Output& out) {
    switch (letter) {
        case 'B':
        case 'S':
            automation::bstring_free(out.string);
            break;
        case 's':
        case 'T':
            qv::com::free_narrow_string(out.narrow);
            break;
        case 'o':
        case 'O':
            out.object->release();
            break;
        case 'v':
            automation::variant_clear(out.variant);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) {
        return 0;
    }
    static constexpr char kLetters[] = "dpuebBSsTDWftoOvmx";
    const char letter = kLetters[static_cast<unsigned char>(input[0]) % (sizeof kLetters - 1)];
    const std::string_view rest = input.substr(1);
    const std::size_t newline = rest.find('\n');
    const std::string_view path_bytes = rest.substr(0, newline);
    const std::string_view argument_bytes =
        newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    std::u16string path;
    for (const char c : path_bytes) {
        path += static_cast<char16_t>(static_cast<unsigned char>(c));
    }

    const std::size_t live = Object::live_count();
    {
        Object* echo = new Echo;
        FuzzArguments arguments(argument_bytes, echo);
        Output out{};
        const char result_type[] = {'%', letter, '\0'};
        const ResultCode result =
            qv::com::get_value(result_type, &out, echo, path.c_str(), arguments);
        if (result == automation::kOk) {
            release(letter, out);
        } else if (result == automation::kFalse) {
            std::abort();  // a get either succeeds or fails
        }
        echo->release();
    }
    if (Object::live_count() != live) {
        std::abort();
    }
    return 0;
}
