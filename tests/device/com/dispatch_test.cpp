/*
 * Tests the dispatch layer, which walks a dotted member path on an automation object. It passes
 * arguments described by printf-like letters and converts the final result to the type a letter
 * names. The tests also cover object binding, enumeration, and string and time conversions.
 * ScriptedObject answers member lookups and invocations and writes each call to a shared log, so a
 * test compares the calls made with those expected. DispatchTest initialises the layer around each
 * test and uses Object::live_count to check that every object created along the way was freed.
 */
#include "device/com/dispatch.hpp"

#include "device/com/conversions.hpp"
#include "platform/text/unicode.hpp"
#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::com {
namespace {

namespace automation = platform::automation;
using automation::BString;
using automation::ExceptionInfo;
using automation::FileTime;
using automation::InvokeParameters;
using automation::MemberId;
using automation::Ref;
using automation::SystemTime;

// Reads the BString by its stored length rather than up to a terminator, then converts it to
// UTF-8. The caller still owns and frees the BString.
std::string text_of(BString text) {
    return platform::utf16_to_utf8(std::u16string_view(text, automation::bstring_length(text)));
}

// Returns a newly allocated BString that the receiver must free.
BString new_text(std::string_view text) {
    const std::u16string wide = platform::utf8_to_utf16(text);
    return automation::bstring_alloc(wide.data(), wide.size());
}

// What an argument arrived as: "type:value".
std::string describe(const Variant& v) {
    // Buffer for the numeric forms. Dates print with six decimals, so 1.5 gives date:1.500000, and
    // error codes print as eight hex digits.
    char number[64];
    switch (v.type) {
        case ValueType::int32:
            return "int32:" + std::to_string(v.int32);
        case ValueType::uint32:
            return "uint32:" + std::to_string(v.uint32);
        case ValueType::float64:
            std::snprintf(number, sizeof number, "%g", v.float64);
            return std::string("double:") + number;
        case ValueType::date:
            std::snprintf(number, sizeof number, "%.6f", v.date);
            return std::string("date:") + number;
        case ValueType::boolean:
            // The boolean is printed as its stored integer, so a true value passed through %b
            // shows as bool:-1.
            return "bool:" + std::to_string(v.boolean);
        case ValueType::string:
            return v.string == nullptr ? "string:null" : "string:" + text_of(v.string);
        case ValueType::object:
            return v.object == nullptr ? "object:null" : "object";
        case ValueType::unknown:
            return v.object == nullptr ? "unknown:null" : "unknown";
        case ValueType::error:
            std::snprintf(number, sizeof number, "error:0x%08X", static_cast<unsigned>(v.error));
            return number;
        case ValueType::null:
            return "null";
        // Any other type, including an empty Variant, prints as empty.
        default:
            return "empty";
    }
}

// An object whose members a test scripts; every invocation is written down as
// "Name/<argument count>" with the arguments described, first argument first.
class ScriptedObject : public Object {
public:
    explicit ScriptedObject(std::vector<std::string>& log) : log_(log) {}

    // A member's id is its position in this table plus one, so Echo is 1 and id 0 is never handed
    // out. invoke maps an id back by subtracting one.
    static constexpr const char16_t* kMembers[] = {
        u"Echo", u"Child",  u"Item", u"Name",  u"Nothing", u"Fail",  u"Null",
        u"Flag", u"Number", u"Now",  u"Count", u"Self",    u"Items", u"Value"};

    ResultCode member_id(std::u16string_view name, MemberId& id) noexcept override {
        for (MemberId i = 0; i < static_cast<MemberId>(std::size(kMembers)); ++i) {
            if (name == kMembers[i]) {
                id = i + 1;
                return automation::kOk;
            }
        }
        // Any name not in the table ends here, including the 511-character one in
        // MemberPathsAndTypeLetters.
        return automation::kUnknownName;
    }

    ResultCode invoke(MemberId id, unsigned flags, const InvokeParameters& parameters,
                      Variant* result, ExceptionInfo* exception) noexcept override {
        // The enumeration id has no entry in the table, so it is logged as _NewEnum.
        const std::u16string_view member =
            id == automation::kNewEnumMember ? u"_NewEnum" : kMembers[id - 1];
        std::string entry =
            platform::utf16_to_utf8(member) + "/" + std::to_string(parameters.count);
        // Arguments arrive last first: arguments[count - 1] is the first. Counting down therefore
        // writes them in call order.
        for (std::uint32_t i = parameters.count; i-- > 0;) {
            entry += " " + describe(parameters.arguments[i]);
        }
        if ((flags & automation::invoke_flags::property_put) != 0) {
            entry += " put";
            // A put whose single named argument is kPropertyPutMember is tagged named, as
            // PropertyPutsNameTheirValue expects for Value=%d.
            if (parameters.named_count == 1 &&
                parameters.named[0] == automation::kPropertyPutMember) {
                entry += " named";
            }
        }
        log_.push_back(entry);
        // Members not matched below, such as Nothing, return this Variant unchanged. The path walk
        // then refuses it as no object.
        Variant out;
        if (member == u"Echo") {
            if (parameters.count > 0) {
                // Echo returns the first argument, so a test sees how a letter arrived both in the
                // log and in the result.
                automation::variant_copy(out, parameters.arguments[parameters.count - 1]);
                // Arguments the layer owns are its to free: echo a copy only.
            }
        } else if (member == u"Child" || member == u"Item" || member == u"Self") {
            out.type = ValueType::object;
            // Each call makes a new object that shares the log. The returned Variant holds it, and
            // the live count in TearDown catches any object nobody releases.
            out.object = new ScriptedObject(log_);
        } else if (member == u"Name") {
            out.type = ValueType::string;
            out.string = new_text("scripted");
        } else if (member == u"Fail") {
            exception->code = automation::kFail;
            exception->source = new_text("scripted");
            exception->description = new_text("asked to fail");
            exception->help_file = new_text("none");
            return automation::kException;
        } else if (member == u"Null") {
            out.type = ValueType::null;
        } else if (member == u"Flag") {
            out.type = ValueType::boolean;
            out.boolean = automation::kTrue;
        } else if (member == u"Number") {
            out.type = ValueType::int32;
            out.int32 = 42;
        } else if (member == u"Now") {
            out.type = ValueType::date;
            out.date = 44378.5;  // 2021-07-01 12:00
        } else if (member == u"Count") {
            out.type = ValueType::int32;
            // Count answers with the number of arguments it received, which the 25-argument case
            // reads back.
            out.int32 = static_cast<std::int32_t>(parameters.count);
        } else if (member == u"_NewEnum" || member == u"Items") {
            out.type = ValueType::unknown;
            out.object = new Enumerator(log_);
        }
        // When the caller wants no result, the Variant is cleared here, so any object or string it
        // holds is freed.
        if (result != nullptr) {
            *result = out;
        } else {
            automation::variant_clear(out);
        }
        return automation::kOk;
    }

protected:
    // Only the base and dispatch interfaces are offered; a request for any other, such as the
    // enumerator, fails.
    bool offers(Interface wanted) const noexcept override {
        return wanted == Interface::unknown || wanted == Interface::dispatch;
    }

private:
    // Two objects, then a number, then the end.
    class Enumerator : public Object {
    public:
        explicit Enumerator(std::vector<std::string>& log) : log_(log) {}
        ResultCode next(std::uint32_t count, Variant* elements,
                        std::uint32_t* fetched) noexcept override {
            std::uint32_t done = 0;
            // position_ runs 0, 1, 2 across calls, producing two objects and then the number 7.
            // After the third element nothing more is produced.
            for (; done < count && position_ < 3; ++done, ++position_) {
                if (position_ < 2) {
                    elements[done].type = ValueType::unknown;
                    elements[done].object = new ScriptedObject(log_);
                } else {
                    elements[done].type = ValueType::int32;
                    elements[done].int32 = 7;
                }
            }
            if (fetched != nullptr) {
                *fetched = done;
            }
            // Returns kOk only when every requested slot was filled. A short fetch returns kFalse,
            // including one that fetches nothing at the end.
            return done == count ? automation::kOk : automation::kFalse;
        }

    protected:
        bool offers(Interface wanted) const noexcept override {
            return wanted == Interface::unknown || wanted == Interface::enumerator;
        }

    private:
        std::vector<std::string>& log_;
        std::uint32_t position_ = 0;
    };

    std::vector<std::string>& log_;
};

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Counted before the fixture makes its object, so the comparison in TearDown covers every
        // object the test created.
        live_ = Object::live_count();
        dispatch_initialize(true, false);
        object_ = Ref<Object>::adopt(new ScriptedObject(log_));
    }
    void TearDown() override {
        // The object is released before the layer is uninitialised.
        object_.reset();
        dispatch_uninitialize(true);
        // Sets the second setting back to false for the next test. As DispatchInitialize shows,
        // passing false as the first argument initialises nothing.
        dispatch_initialize(false, false);
        EXPECT_EQ(Object::live_count(), live_) << "an object leaked";
    }

    std::vector<std::string> log_;
    Ref<Object> object_;
    std::size_t live_ = 0;
};

struct CallCase {
    const char* name;
    std::function<ResultCode(Object*, std::string& output)> call;
    ResultCode result;
    std::string output;  // what the call wrote; "untouched" when nothing
    // Log entries the call must leave, in order. An empty list means the object was never invoked.
    std::vector<std::string> log;
};

// A text result read into `output`, or "untouched" when the output was not written.
ResultCode read_text(Object* object, const char16_t* path, std::string& output) {
    // 0x1 is a sentinel that is only compared, never read. If it is still there after the call,
    // the output was not written.
    BString text = reinterpret_cast<BString>(0x1);
    const ResultCode result = dispatch_get_value("%S", &text, object, path);
    if (text == reinterpret_cast<BString>(0x1)) {
        output = "untouched";
    } else {
        output = text_of(text);
        automation::bstring_free(text);
    }
    return result;
}

// Sets the local time zone for the owner's lifetime.
class ScopedTimeZone {
public:
    // The variable is set in the initializer, so tzset in the body already reads the new zone.
    explicit ScopedTimeZone(const std::string& zone) : variable_(std::in_place, "TZ", zone) {
        ::tzset();
    }
    ~ScopedTimeZone() {
        // TZ must be restored before tzset runs, which needs this explicit reset. Otherwise the
        // member would be destroyed only after the destructor body.
        variable_.reset();
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<test::ScopedEnvironment> variable_;
};

std::u16string repeated(char16_t c, std::size_t count) {
    return std::u16string(count, c);
}

TEST_F(DispatchTest, MemberPathsAndTypeLetters) {
    // 511 characters pass the length check and reach member_id; 512 characters are refused before
    // the object is asked.
    const std::u16string long_name = repeated(u'x', 511);
    const std::u16string too_long = repeated(u'x', 512);
    std::u16string path25 = u"Count(";
    std::u16string path26 = u"Count(";
    // path25 ends in "%d,)" and holds 25 placeholders, since the trailing comma adds none. path26
    // ends in "%d)" and holds 26.
    for (int i = 0; i < 25; ++i) {
        path25 += u"%d,";
        path26 += u"%d,";
    }
    path25 += u")";
    path26 += u"%d)";
    const std::vector<CallCase> cases = {
        {"leading dot",
         [](Object* o, std::string& out) { return read_text(o, u".Name", out); },
         automation::kOk,
         "scripted",
         {"Name/0"}},
        {"no leading dot",
         [](Object* o, std::string& out) { return read_text(o, u"Name", out); },
         automation::kOk,
         "scripted",
         {"Name/0"}},
        {"a string argument, with and without the dot",
         [](Object* o, std::string& out) {
             BString a = nullptr;
             BString b = nullptr;
             const ResultCode first = dispatch_get_value("%S", &a, o, u".Echo(%S)", u"one");
             // The result letter works without its percent sign: S reads the same as %S.
             const ResultCode second = dispatch_get_value("S", &b, o, u"Echo(%S)", u"two");
             out = text_of(a) + "," + text_of(b);
             automation::bstring_free(a);
             automation::bstring_free(b);
             return first != automation::kOk ? first : second;
         },
         automation::kOk,
         "one,two",
         {"Echo/1 string:one", "Echo/1 string:two"}},
        {"A.B(%d).C invokes A and C without arguments and B with one",
         [](Object* o, std::string& out) {
             BString text = nullptr;
             const ResultCode r = dispatch_get_value("%S", &text, o, u"Child.Item(%d).Name", 7);
             out = text_of(text);
             automation::bstring_free(text);
             return r;
         },
         automation::kOk,
         "scripted",
         {"Child/0", "Item/1 int32:7", "Name/0"}},
        {"an intermediate that is no object",
         [](Object* o, std::string& out) { return read_text(o, u"Nothing.Name", out); },
         automation::kNoInterface,
         "untouched",
         {"Nothing/0"}},
        {"a path of 511 characters reaches the object",
         [&](Object* o, std::string& out) { return read_text(o, long_name.c_str(), out); },
         automation::kUnknownName,
         "untouched",
         {}},
        {"a path of 512 characters is refused first",
         [&](Object* o, std::string& out) { return read_text(o, too_long.c_str(), out); },
         automation::kInvalidArgument,
         "untouched",
         {}},
        {"25 arguments in a segment",
         [&](Object* o, std::string& out) {
             std::int32_t count = 0;
             // Count returns its argument count, so an output of 25 shows that every argument
             // arrived.
             const ResultCode r =
                 dispatch_get_value("%d", &count, o, path25.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                    11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25);
             out = std::to_string(count);
             return r;
         },
         automation::kOk,
         "25",
         {"Count/25 int32:1 int32:2 int32:3 int32:4 int32:5 int32:6 int32:7 int32:8 int32:9 "
          "int32:10 "
          "int32:11 int32:12 int32:13 int32:14 int32:15 int32:16 int32:17 int32:18 int32:19 "
          "int32:20 "
          "int32:21 int32:22 int32:23 int32:24 int32:25"}},
        {"26 arguments in a segment",
         [&](Object* o, std::string& out) {
             std::int32_t count = -1;
             // The path is refused before any call, so the log stays empty and count keeps its -1.
             const ResultCode r =
                 dispatch_get_value("%d", &count, o, path26.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                    11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26);
             out = std::to_string(count);
             return r;
         },
         automation::kInvalidArgument,
         "-1",
         {}},
        {"%b reads true as -1",
         [](Object* o, std::string& out) {
             std::int32_t flag = 0;
             const ResultCode r = dispatch_get_value("%b", &flag, o, u".Flag");
             out = std::to_string(flag);
             return r;
         },
         automation::kOk,
         "-1",
         {"Flag/0"}},
        {"%m is no result type",
         [](Object* o, std::string& out) {
             std::int32_t ignored = 0;
             out = "untouched";
             // The result letter is checked before the path is walked, so Number is never invoked.
             return dispatch_get_value("%m", &ignored, o, u".Number");
         },
         automation::kInvalidArgument,
         "untouched",
         {}},
        {"a null property read as text leaves the output",
         [](Object* o, std::string& out) { return read_text(o, u".Null", out); },
         automation::kTypeMismatch,
         "untouched",
         {"Null/0"}},
        {"a number read as text",
         [](Object* o, std::string& out) { return read_text(o, u".Number", out); },
         automation::kOk,
         "42",
         {"Number/0"}},
        {"a letter not in the table",
         [](Object* o, std::string& out) {
             out = "untouched";
             // The output pointer here is never written, since %x is refused while the path is
             // parsed, before any call.
             return dispatch_get_value("%S", &out, o, u".Echo(%x)", 1);
         },
         automation::kInvalidArgument,
         "untouched",
         {}},
        {"a member that raises",
         [](Object* o, std::string& out) { return read_text(o, u".Fail", out); },
         automation::kException,
         "untouched",
         {"Fail/0"}},
    };
    for (const CallCase& c : cases) {
        // The log is cleared for each case, so each case compares only its own calls.
        log_.clear();
        std::string output;
        EXPECT_EQ(c.call(object_.get(), output), c.result) << c.name;
        // Every case fills output, so this comparison runs for all of them; an empty expected
        // value would skip it.
        if (!c.output.empty()) {
            EXPECT_EQ(output, c.output) << c.name;
        }
        EXPECT_EQ(log_, c.log) << c.name;
    }
}

TEST_F(DispatchTest, ArgumentsAreTakenInOrderAcrossTheWholePath) {
    BString text = nullptr;
    ASSERT_EQ(
        dispatch_get_value("%S", &text, object_.get(), u"Child.Item(%d).Echo(%S)", 7, u"deep"),
        automation::kOk);
    // Echo returns its first argument, so "deep", the last of the two values, reached the last
    // segment.
    EXPECT_EQ(text_of(text), "deep");
    automation::bstring_free(text);
    EXPECT_EQ(log_, (std::vector<std::string>{"Child/0", "Item/1 int32:7", "Echo/1 string:deep"}));
}

TEST_F(DispatchTest, EachLetterPassesItsArgument) {
    const SystemTime noon{2021, 7, 0, 1, 12, 0, 0, 0};
    // Equal to kDateEpoch, so %f turns it into date 0.
    const FileTime epoch{94'353'120'000'000'000};
    BString existing = new_text("kept");
    Variant given;
    given.type = ValueType::int32;
    given.int32 = 9;
    // UTC0 makes the %t case independent of the machine's zone: 1625140800 seconds give 44378.5
    // with no offset.
    const ScopedTimeZone zone("UTC0");

    const auto echo = [&](const char16_t* path, auto argument) {
        log_.clear();
        Variant out;
        // dispatch_invoke takes a va_list: reach it through a variadic helper.
        const auto invoke = [&](const char16_t* p, ...) {
            std::va_list list;
            va_start(list, p);
            const ResultCode r = dispatch_invoke(automation::invoke_flags::method, ValueType::empty,
                                                 &out, object_.get(), p, list);
            va_end(list);
            return r;
        };
        EXPECT_EQ(invoke(path, argument), automation::kOk) << platform::utf16_to_utf8(path);
        // Frees the echoed copy so the live count balances in TearDown.
        automation::variant_clear(out);
        // The text after the first blank of the last log entry describes the first argument, for
        // example int32:-5.
        return log_.empty() ? std::string() : log_.back().substr(log_.back().find(' ') + 1);
    };
    EXPECT_EQ(echo(u"Echo(%d)", -5), "int32:-5");
    EXPECT_EQ(echo(u"Echo(%p)", 6), "int32:6");
    EXPECT_EQ(echo(u"Echo(%u)", 4000000000u), "uint32:4000000000");
    EXPECT_EQ(echo(u"Echo(%e)", 2.5), "double:2.5");
    // %b turns any non-zero value into true, which is -1, and zero into 0.
    EXPECT_EQ(echo(u"Echo(%b)", 3), "bool:-1");
    EXPECT_EQ(echo(u"Echo(%b)", 0), "bool:0");
    // %B passes an existing BString, %S a UTF-16 pointer and %s a UTF-8 one; a null %S arrives as
    // a null string.
    EXPECT_EQ(echo(u"Echo(%B)", existing), "string:kept");
    EXPECT_EQ(echo(u"Echo(%S)", u"wide \u00e9"), "string:wide \xC3\xA9");
    EXPECT_EQ(echo(u"Echo(%S)", static_cast<const char16_t*>(nullptr)), "string:null");
    EXPECT_EQ(echo(u"Echo(%s)", "narrow \xC3\xA9"), "string:narrow \xC3\xA9");
    EXPECT_EQ(echo(u"Echo(%T)", "narrow"), "string:narrow");
    // %D passes a double through unchanged as a date.
    EXPECT_EQ(echo(u"Echo(%D)", 1.5), "date:1.500000");
    EXPECT_EQ(echo(u"Echo(%W)", &noon), "date:44378.500000");
    EXPECT_EQ(echo(u"Echo(%f)", &epoch), "date:0.000000");
    EXPECT_EQ(echo(u"Echo(%t)", std::int64_t{1625140800}), "date:44378.500000");
    EXPECT_EQ(echo(u"Echo(%o)", object_.get()), "object");
    EXPECT_EQ(echo(u"Echo(%O)", object_.get()), "unknown");
    EXPECT_EQ(echo(u"Echo(%v)", &given), "int32:9");
    // %m arrives as an error-typed argument, which describe prints in hex.
    EXPECT_EQ(echo(u"Echo(%m)", 0), "error:0x80020004");
    // With the second setting on, %T takes a UTF-16 string instead of a narrow one. It is switched
    // back right after.
    dispatch_initialize(false, true);
    EXPECT_EQ(echo(u"Echo(%T)", u"wide"), "string:wide");
    dispatch_initialize(false, false);
    // The caller's string is passed as it is and stays the caller's.
    EXPECT_EQ(text_of(existing), "kept");
    automation::bstring_free(existing);
}

TEST_F(DispatchTest, EachLetterWritesItsResult) {
    std::int32_t number = 0;
    // Number returns the int32 42, which converts to each requested numeric type.
    EXPECT_EQ(dispatch_get_value("d", &number, object_.get(), u".Number"), automation::kOk);
    EXPECT_EQ(number, 42);
    std::uint32_t unsigned_number = 0;
    EXPECT_EQ(dispatch_get_value("%u", &unsigned_number, object_.get(), u".Number"),
              automation::kOk);
    EXPECT_EQ(unsigned_number, 42u);
    double real = 0;
    EXPECT_EQ(dispatch_get_value("%e", &real, object_.get(), u".Number"), automation::kOk);
    EXPECT_EQ(real, 42.0);
    char* narrow = nullptr;
    // %s returns a newly allocated UTF-8 copy that free_narrow_string must free.
    EXPECT_EQ(dispatch_get_value("%s", &narrow, object_.get(), u".Name"), automation::kOk);
    EXPECT_STREQ(narrow, "scripted");
    free_narrow_string(narrow);
    SystemTime time;
    EXPECT_EQ(dispatch_get_value("%W", &time, object_.get(), u".Now"), automation::kOk);
    EXPECT_EQ(time.year, 2021);
    EXPECT_EQ(time.hour, 12);
    FileTime ticks;
    // 94,353,120,000,000,000 + 44378.5 × 864,000,000,000 = 132,696,144,000,000,000 ticks.
    EXPECT_EQ(dispatch_get_value("%f", &ticks, object_.get(), u".Now"), automation::kOk);
    EXPECT_EQ(ticks.ticks, 132'696'144'000'000'000u);
    Object* child = nullptr;
    // An object returned through %o carries a reference that the caller must release.
    EXPECT_EQ(dispatch_get_value("%o", &child, object_.get(), u".Child"), automation::kOk);
    ASSERT_NE(child, nullptr);
    child->release();
    EXPECT_EQ(dispatch_get_value("%o", &child, object_.get(), u".Nothing"),
              automation::kNoInterface);
    Variant raw;
    EXPECT_EQ(dispatch_get_value("%v", &raw, object_.get(), u".Flag"), automation::kOk);
    EXPECT_EQ(raw.type, ValueType::boolean);
    // A null format, a null output and a null object are each refused as invalid arguments.
    EXPECT_EQ(dispatch_get_value(nullptr, &raw, object_.get(), u".Flag"),
              automation::kInvalidArgument);
    EXPECT_EQ(dispatch_get_value("%d", nullptr, object_.get(), u".Flag"),
              automation::kInvalidArgument);
    EXPECT_EQ(dispatch_get_value("%d", &number, nullptr, u".Flag"), automation::kInvalidArgument);
}

TEST_F(DispatchTest, PropertyPutsNameTheirValue) {
    const auto put = [&](const char16_t* path, ...) {
        std::va_list list;
        va_start(list, path);
        const ResultCode r = dispatch_invoke(automation::invoke_flags::property_put,
                                             ValueType::empty, nullptr, object_.get(), path, list);
        va_end(list);
        return r;
    };
    // Value=%d is a property put: the layer passes the value as the named put argument.
    EXPECT_EQ(put(u"Value=%d", 3), automation::kOk);
    EXPECT_EQ(log_, (std::vector<std::string>{"Value/1 int32:3 put named"}));
}

TEST_F(DispatchTest, EnumeratesObjectsAndStopsAtTheEnd) {
    Ref<Object> enumerator;
    // Without a path, the enumerator comes from _NewEnum on the object itself.
    ASSERT_EQ(dispatch_enum_begin(enumerator.out(), object_.get(), nullptr), automation::kOk);
    Ref<Object> element;
    EXPECT_EQ(dispatch_enum_next_object(enumerator.get(), element.out()), automation::kOk);
    EXPECT_EQ(dispatch_enum_next_object(enumerator.get(), element.out()), automation::kOk);
    EXPECT_TRUE(element);
    // A number is no object: the conversion's failure is the answer.
    EXPECT_EQ(dispatch_enum_next_object(enumerator.get(), element.out()),
              automation::kTypeMismatch);
    // After the third element the enumerator is exhausted, and the layer passes on its kFalse.
    EXPECT_EQ(dispatch_enum_next_object(enumerator.get(), element.out()), automation::kFalse);

    // With a path, the collection is what the path yields.
    log_.clear();
    ASSERT_EQ(dispatch_enum_begin(enumerator.out(), object_.get(), u"Child.Self"), automation::kOk);
    EXPECT_EQ(log_, (std::vector<std::string>{"Child/0", "Self/0", "_NewEnum/0"}));
    EXPECT_EQ(dispatch_enum_begin(nullptr, object_.get(), nullptr), automation::kInvalidArgument);
}

class Document : public Object {
public:
    ResultCode load(std::u16string_view file_name, std::uint32_t) noexcept override {
        // Loading fails only for /missing, with the given failure code, so binding by file can be
        // made to fail.
        return file_name == u"/missing" ? automation::failure_code(0x80070002) : automation::kOk;
    }

protected:
    // persist_file is offered alongside dispatch, which the file-of-a-class cases rely on.
    bool offers(Interface wanted) const noexcept override {
        return wanted == Interface::unknown || wanted == Interface::dispatch ||
               wanted == Interface::persist_file;
    }
};

TEST_F(DispatchTest, BindsByMonikerFileOrRunningObject) {
    const automation::Registration document = automation::register_class(
        u"{0f3c2a6e-95d1-4c1b-8a77-2b6f4e1d9c30}", u"Tevrin.Test", [] { return new Document; });
    Object* running_object = new Document;
    const automation::Registration running = automation::register_active_object(
        u"{0f3c2a6e-95d1-4c1b-8a77-2b6f4e1d9c30}", running_object);
    // The test drops its own reference at once, yet the running-object case still finds the object
    // through its registration.
    running_object->release();

    struct Case {
        const char* name;
        const char16_t* object_name;
        const char16_t* class_text;
        Interface wanted;
        std::uint32_t reserved;
        ResultCode result;
    };
    // Class texts match regardless of case: the running object was registered in lower case and is
    // found by the upper-case text.
    const std::vector<Case> cases = {
        {"moniker", u"winmgmts:", nullptr, Interface::dispatch, 0, automation::kOk},
        {"unknown moniker", u"nothing:", nullptr, Interface::dispatch, 0,
         automation::kInvalidMoniker},
        {"file of a class", u"/tmp/doc", u"Tevrin.Test", Interface::dispatch, 0, automation::kOk},
        {"file that does not load", u"/missing", u"Tevrin.Test", Interface::dispatch, 0,
         automation::failure_code(0x80070002)},
        {"running object", nullptr, u"{0F3C2A6E-95D1-4C1B-8A77-2B6F4E1D9C30}", Interface::dispatch,
         0, automation::kOk},
        {"no running object", nullptr, u"{11111111-2222-3333-4444-555555555555}",
         Interface::dispatch, 0, automation::kObjectUnavailable},
        {"unknown program id", nullptr, u"Tevrin.None", Interface::dispatch, 0,
         automation::kInvalidClassText},
        {"neither name nor class", nullptr, nullptr, Interface::dispatch, 0,
         automation::kInvalidArgument},
        {"no interface", u"winmgmts:", nullptr, Interface::none, 0, automation::kInvalidArgument},
        {"reserved set", u"winmgmts:", nullptr, Interface::dispatch, 1,
         automation::kInvalidArgument},
        {"interface not offered", u"/tmp/doc", u"Tevrin.Test", Interface::enumerator, 0,
         automation::kNoInterface},
    };
    for (const Case& c : cases) {
        Ref<Object> out;
        EXPECT_EQ(dispatch_get_object_ex(c.object_name, c.class_text, c.wanted, kInProcessServer,
                                         c.reserved, out.out()),
                  c.result)
            << c.name;
        // out is set only on success; every failing case leaves it empty.
        EXPECT_EQ(static_cast<bool>(out), c.result == automation::kOk) << c.name;
    }
    Ref<Object> created;
    EXPECT_EQ(dispatch_create_object(u"Tevrin.Test", Interface::dispatch, kInProcessServer, nullptr,
                                     created.out()),
              automation::kOk);
    // An unregistered class id fails with kClassNotRegistered, and nothing is created.
    EXPECT_EQ(dispatch_create_object(u"{11111111-2222-3333-4444-555555555555}", Interface::dispatch,
                                     kInProcessServer, nullptr, created.out()),
              automation::kClassNotRegistered);
    Ref<Object> plain;
    EXPECT_EQ(dispatch_get_object(u"winmgmts:", nullptr, plain.out()), automation::kOk);
}

TEST(DispatchInitialize, CountsPerThreadAndBindsOnlyWhenInitialised) {
    Ref<Object> service;
    EXPECT_EQ(dispatch_get_object(u"winmgmts:", nullptr, service.out()),
              automation::kNotInitialized);
    // Initialisation is counted: the second call returns kFalse and needs its own uninitialise, so
    // after one uninitialise the layer still binds.
    EXPECT_EQ(dispatch_initialize(true, false), automation::kOk);
    EXPECT_EQ(dispatch_initialize(true, false), automation::kFalse);
    dispatch_uninitialize(true);
    EXPECT_EQ(dispatch_get_object(u"winmgmts:", nullptr, service.out()), automation::kOk);
    service.reset();
    dispatch_uninitialize(true);
    dispatch_uninitialize(true);  // one too many changes nothing
    EXPECT_EQ(dispatch_get_object(u"winmgmts:", nullptr, service.out()),
              automation::kNotInitialized);
    // Initialising with false as the first argument returns kOk yet leaves binding refused.
    EXPECT_EQ(dispatch_initialize(false, false), automation::kOk);
    EXPECT_EQ(dispatch_get_object(u"winmgmts:", nullptr, service.out()),
              automation::kNotInitialized)
        << "without init COM nothing is initialised";
}

TEST(StringConversions, RoundTripThroughUtf16) {
    BString wide = reinterpret_cast<BString>(0x1);
    // A null narrow string becomes a null BString, not an empty one.
    ASSERT_EQ(string_to_bstr(nullptr, &wide), automation::kOk);
    EXPECT_EQ(wide, nullptr);
    // The trailing \xC3 is an incomplete sequence and is dropped. The four-byte character becomes
    // a UTF-16 surrogate pair and comes back intact.
    ASSERT_EQ(string_to_bstr("caf\xC3\xA9 \xF0\x9F\x98\x80 x\xC3", &wide), automation::kOk);
    EXPECT_EQ(std::u16string(wide, automation::bstring_length(wide)), u"caf\u00e9 \U0001F600 x");
    char* narrow = nullptr;
    ASSERT_EQ(bstr_to_string(wide, &narrow), automation::kOk);
    EXPECT_STREQ(narrow, "caf\xC3\xA9 \xF0\x9F\x98\x80 x");
    free_narrow_string(narrow);
    automation::bstring_free(wide);
    EXPECT_EQ(string_to_bstr("x", nullptr), automation::kInvalidArgument);
    // A null BString gives an allocated empty string, which still has to be freed.
    ASSERT_EQ(bstr_to_string(nullptr, &narrow), automation::kOk);
    EXPECT_STREQ(narrow, "");
    free_narrow_string(narrow);
}

// 864,000,000,000 = 86,400 seconds × 10,000,000, so one tick is 100 ns.
constexpr std::uint64_t kTicksPerDay = 864'000'000'000;
// This is 109,205 days of ticks, so date 0.0 lies that far after tick zero.
constexpr std::uint64_t kDateEpoch = 94'353'120'000'000'000;  // 1899-12-30

TEST(TimeConversions, DatesAndTicksAndTheirLimits) {
    struct Case {
        const char* name;
        std::function<ResultCode(double&)> convert;
        ResultCode result;
        double expected;
    };
    // 500 ticks as a fraction of a day. In these cases, converting ticks back to a date comes out
    // 500 ticks later.
    const double half_ms = 500.0 / static_cast<double>(kTicksPerDay);
    const auto to_ticks_and_back = [](double date) {
        return [date](double& out) {
            FileTime ticks;
            const ResultCode r = variant_time_to_file_time(date, &ticks);
            if (r != automation::kOk) {
                return r;
            }
            out = static_cast<double>(ticks.ticks);
            return r;
        };
    };
    // -1.25 is one day before date 0 plus a quarter day, giving kDateEpoch - kTicksPerDay +
    // kTicksPerDay / 4. -109206.0 is one day before tick zero, which lies at -109205.0, so it is
    // refused.
    const std::vector<Case> cases = {
        {"0.0 is 1899-12-30 00:00", to_ticks_and_back(0.0), automation::kOk,
         static_cast<double>(kDateEpoch)},
        {"-1.25 is 1899-12-29 06:00", to_ticks_and_back(-1.25), automation::kOk,
         static_cast<double>(kDateEpoch - kTicksPerDay + kTicksPerDay / 4)},
        {"before 1601 is refused", to_ticks_and_back(-109206.0), automation::kInvalidArgument, 0},
        {"0.0 back, 500 ticks later",
         [](double& out) {
             const FileTime ticks{kDateEpoch};
             return file_time_to_variant_time(&ticks, &out);
         },
         automation::kOk, half_ms},
        {"-1.25 back, 500 ticks later",
         [](double& out) {
             // For negative dates the fraction counts away from zero, so 500 ticks later gives
             // -1.25 - half_ms, not -1.25 + half_ms.
             const FileTime ticks{kDateEpoch - kTicksPerDay + kTicksPerDay / 4};
             return file_time_to_variant_time(&ticks, &out);
         },
         automation::kOk, -1.25 - half_ms},
        {"year 10000 is refused",
         [](double& out) {
             // Refused even though it is 500 ticks below this value.
             const FileTime ticks{2'650'467'744'000'000'000 - 500};
             return file_time_to_variant_time(&ticks, &out);
         },
         automation::kInvalidArgument, 0},
        {"25568.9 is before 1970",
         [](double& out) {
             std::int64_t t = 0;
             // Both time_t cases are refused although the output is 64-bit: the conversion keeps
             // to the range that the case names state.
             const ResultCode r = variant_time_to_time_t(25568.9, &t);
             out = static_cast<double>(t);
             return r;
         },
         automation::kInvalidArgument, 0},
        {"50424.2 is past 2038",
         [](double& out) {
             std::int64_t t = 0;
             const ResultCode r = variant_time_to_time_t(50424.2, &t);
             out = static_cast<double>(t);
             return r;
         },
         automation::kInvalidArgument, 0},
        {"a system time",
         [](double& out) {
             const SystemTime time{1899, 12, 0, 29, 6, 0, 0, 0};
             return system_time_to_variant_time(&time, &out);
         },
         automation::kOk, -1.25 - half_ms},
        {"a 31st of April",
         [](double& out) {
             // April has 30 days, so day 31 is refused rather than carried into the next month.
             const SystemTime time{2021, 4, 0, 31, 0, 0, 0, 0};
             return system_time_to_variant_time(&time, &out);
         },
         automation::kInvalidArgument, 0},
    };
    for (const Case& c : cases) {
        double out = 0;
        EXPECT_EQ(c.convert(out), c.result) << c.name;
        if (c.result == automation::kOk) {
            // The tolerance is 1e-15 relative plus 1e-12 absolute, which also covers small
            // expected values such as half_ms.
            EXPECT_NEAR(out, c.expected, std::fabs(c.expected) * 1e-15 + 1e-12) << c.name;
        }
    }
    SystemTime back;
    // The reverse conversion of -1.25 lands on day 29 at hour 6.
    ASSERT_EQ(variant_time_to_system_time(-1.25, &back), automation::kOk);
    EXPECT_EQ(back.year, 1899);
    EXPECT_EQ(back.day, 29);
    EXPECT_EQ(back.hour, 6);
}

TEST(TimeConversions, LocalDatesUseTheOffsetOfTheirMoment) {
    // Central European time: UTC+1 in winter, UTC+2 in summer.
    const ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        std::int64_t utc;
        double local_date;
    };
    const std::vector<Case> cases = {
        {1609502400, 44197.0 + 13.0 / 24},  // 2021-01-01 12:00 UTC is 13:00 there
        {1625140800, 44378.0 + 14.0 / 24},  // 2021-07-01 12:00 UTC is 14:00 there
    };
    for (const Case& c : cases) {
        double date = 0;
        // 13/24 and 14/24 are the local hours of noon UTC under offsets of +1 and +2. The date
        // carries local time, and converting it back must undo the same offset.
        ASSERT_EQ(time_t_to_variant_time(c.utc, &date), automation::kOk);
        EXPECT_NEAR(date, c.local_date, 1e-9) << c.utc;
        std::int64_t back = 0;
        ASSERT_EQ(variant_time_to_time_t(date, &back), automation::kOk);
        EXPECT_EQ(back, c.utc);
    }
}

}  // namespace
}  // namespace qv::com
