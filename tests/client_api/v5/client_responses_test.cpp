/*
 * Checks how each v5 client response is read from reply JSON: which members are required, which
 * default when missing or null, which kinds are refused, and how duplicates, numeric ranges,
 * base64 keys, logo URIs and millisecond timestamps are handled. Each test parses reply text,
 * builds the response from a JsonObjectReader over it, and read_reply sorts whatever happens into
 * an Outcome by the exception's type. Values are copied out through a callback that runs only
 * after a successful read, so cases that expect an error also expect the default values. The task
 * cases start from one complete task and replace or drop a single member.
 */
#include "client_api/v5/client_responses.hpp"
#include "client_api/json_object_reader.hpp"
#include "client_api/task.hpp"
#include "core/exception.hpp"
#include "json/json_value.hpp"
#include "web/errors.hpp"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/time_parsers.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/lexical_cast.hpp>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace qv::client_api::v5 {
namespace {

// What reading a reply came to.
enum class Outcome {
    // The response was built without throwing, and `use`, if given, has run.
    kRead,
    kTypeError,   // a member missing or of another kind
    kRangeError,  // a number the field cannot hold
    kBadNumber,   // timestamp text that is no decimal number
    // A web::SyntaxError; here it comes from a logoURI text that fails URI parsing.
    kBadUri,
};

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
    // Indexed by the enumerator's int value, so the names must stay in enumerator order and a new
    // enumerator needs a name here.
    static const char* const names[] = {"read", "type error", "range error", "bad number",
                                        "bad URI"};
    return out << names[static_cast<int>(outcome)];
}

// Reads the reply text as the operations do; `use` sees the response when it was read.
template <class Response>
Outcome read_reply(const std::string& text, const std::function<void(const Response&)>& use = {}) {
    // Parsing stays outside the try, so reply text that is not JSON escapes as an exception and
    // fails the test instead of being counted as an outcome.
    json::JsonValue reply = json::read_json_value(text);
    try {
        const Response response{JsonObjectReader(reply)};
        if (use) {
            use(response);
        }
        return Outcome::kRead;
    } catch (const qv::ParseException& error) {
        const auto* message = boost::get_error_info<ErrorMessage>(error);
        EXPECT_TRUE(message && message->find("out of range") != std::string::npos);
        return Outcome::kRangeError;
    } catch (const web::SyntaxError&) {
        return Outcome::kBadUri;
    } catch (const boost::bad_lexical_cast&) {
        return Outcome::kBadNumber;
    } catch (const std::runtime_error& error) {
        // Anything else caught as std::runtime_error must be a type error, whose text starts with
        // "value type is "; rfind at position 0 is a starts-with test.
        EXPECT_EQ(std::string(error.what()).rfind("value type is ", 0), 0u) << error.what();
        return Outcome::kTypeError;
    }
}

struct OtpKeyCase {
    const char* name;
    std::string reply;
    Outcome outcome;
    // nullopt means otp_key() should report no key.
    std::optional<std::string> key = std::nullopt;
};

void PrintTo(const OtpKeyCase& c, std::ostream* out) {
    *out << c.reply;
}

class OtpKey : public ::testing::TestWithParam<OtpKeyCase> {};

TEST_P(OtpKey, IsReadByEveryResponse) {
    // The key is copied out inside the callback because the response exists only within
    // read_reply.
    std::optional<std::string> key;
    EXPECT_EQ(read_reply<ClientResponse>(GetParam().reply,
                                         [&](const ClientResponse& response) {
                                             if (response.otp_key()) {
                                                 key = *response.otp_key();
                                             }
                                         }),
              GetParam().outcome);
    EXPECT_EQ(key, GetParam().key);
}

using namespace std::string_literals;

// The expected keys are the decoded bytes, and the s suffix keeps embedded NUL bytes in the
// std::string. Null counts as absent, and decoding keeps what came before a character outside the
// alphabet. The first of two otpKey members wins, member names match case-sensitively, and a reply
// that is not an object is a type error.
INSTANTIATE_TEST_SUITE_P(
    Replies, OtpKey,
    ::testing::Values(
        OtpKeyCase{"Absent", R"({"status":0})", Outcome::kRead},
        OtpKeyCase{"Null", R"({"otpKey":null})", Outcome::kRead},
        OtpKeyCase{"Base64", R"({"otpKey":"AAEC/w=="})", Outcome::kRead, "\0\1\2\xff"s},
        OtpKeyCase{"Empty", R"({"otpKey":""})", Outcome::kRead, ""},
        OtpKeyCase{"StopsAtAForeignCharacter", R"({"otpKey":"AAEC*/w=="})", Outcome::kRead,
                   "\0\1\2"s},
        OtpKeyCase{"FirstOfTwoCounts", R"({"otpKey":"QQ==","otpKey":"Qg=="})", Outcome::kRead, "A"},
        OtpKeyCase{"KeyIsCaseSensitive", R"({"OTPKEY":"QQ=="})", Outcome::kRead},
        OtpKeyCase{"Number", R"({"otpKey":12})", Outcome::kTypeError},
        OtpKeyCase{"Object", R"({"otpKey":{}})", Outcome::kTypeError},
        OtpKeyCase{"ReplyIsAnArray", R"([{"otpKey":"QQ=="}])", Outcome::kTypeError},
        OtpKeyCase{"ReplyIsAString", R"("otpKey")", Outcome::kTypeError}),
    [](const auto& test_info) { return test_info.param.name; });

struct SignCase {
    const char* name;
    std::string reply;
    Outcome outcome;
    // These defaults are what the test's locals hold when reading fails, so error cases leave them
    // unset.
    bool result = false;
    std::optional<std::int32_t> status = std::nullopt;
};

void PrintTo(const SignCase& c, std::ostream* out) {
    *out << c.reply;
}

class SignTaskReply : public ::testing::TestWithParam<SignCase> {};

// result must be a JSON boolean; status is optional, null counts as absent, and it must be an
// integer in int32 range.
TEST_P(SignTaskReply, NeedsAResultAndTakesAStatusThatFitsInt32) {
    bool result = false;
    std::optional<std::int32_t> status;
    EXPECT_EQ(read_reply<ClientSignTaskResponse>(GetParam().reply,
                                                 [&](const ClientSignTaskResponse& response) {
                                                     result = response.result();
                                                     if (response.status()) {
                                                         status = *response.status();
                                                     }
                                                 }),
              GetParam().outcome);
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(status, GetParam().status);
}

// The int32 bounds are read exactly, while 2147483648 and -2147483649, one past each bound, are
// range errors. A status written as text or as 17.0 is refused rather than converted, and a
// duplicate result keeps the first. otpKey is checked before result, so its type error wins.
INSTANTIATE_TEST_SUITE_P(
    Replies, SignTaskReply,
    ::testing::Values(
        SignCase{"ResultOnly", R"({"result":true})", Outcome::kRead, true},
        SignCase{"NullStatus", R"({"result":true,"status":null})", Outcome::kRead, true},
        SignCase{"Status", R"({"status":17,"result":false})", Outcome::kRead, false, 17},
        SignCase{"LowestStatus", R"({"result":true,"status":-2147483648})", Outcome::kRead, true,
                 INT32_MIN},
        SignCase{"HighestStatus", R"({"result":true,"status":2147483647})", Outcome::kRead, true,
                 INT32_MAX},
        SignCase{"FirstResultCounts", R"({"result":false,"result":true})", Outcome::kRead},
        SignCase{"StatusAboveInt32", R"({"result":true,"status":2147483648})",
                 Outcome::kRangeError},
        SignCase{"StatusBelowInt32", R"({"result":true,"status":-2147483649})",
                 Outcome::kRangeError},
        // Its low 32 bits are 1: truncating would report a status the service never sent.
        SignCase{"StatusThatWouldWrapToOne", R"({"result":true,"status":4294967297})",
                 Outcome::kRangeError},
        SignCase{"StatusAsText", R"({"result":true,"status":"17"})", Outcome::kTypeError},
        SignCase{"StatusAsDouble", R"({"result":true,"status":17.0})", Outcome::kTypeError},
        SignCase{"NoResult", R"({"status":0})", Outcome::kTypeError},
        SignCase{"NullResult", R"({"result":null})", Outcome::kTypeError},
        SignCase{"ResultAsText", R"({"result":"true"})", Outcome::kTypeError},
        SignCase{"ResultAsNumber", R"({"result":1})", Outcome::kTypeError},
        SignCase{"BadOtpKeyEndsReadingFirst", R"({"otpKey":1,"result":true})",
                 Outcome::kTypeError}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(SignTaskReply, NamesTheMemberThatIsOutOfRange) {
    json::JsonValue reply = json::read_json_value(R"({"result":true,"status":-3000000000})");
    try {
        // -3000000000 is below INT32_MIN, and the message ends with the member's name after the
        // colon.
        ClientSignTaskResponse{JsonObjectReader(reply)};
        FAIL() << "read";
    } catch (const qv::ParseException& error) {
        const auto* message = boost::get_error_info<ErrorMessage>(error);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(*message, "integer out of range: status");
    }
}

TEST(ActivateProximityReply, TakesAnOptionalPuc) {
    // An empty puc is kept as present and empty, while null or a missing member reports none; a
    // number is a type error.
    const struct {
        std::string reply;
        Outcome outcome;
        std::optional<std::string> puc;
    } cases[] = {
        {R"({"puc":"12345678","otpKey":"QQ=="})", Outcome::kRead, "12345678"},
        {R"({"puc":""})", Outcome::kRead, ""},
        {R"({"puc":null})", Outcome::kRead, std::nullopt},
        {R"({})", Outcome::kRead, std::nullopt},
        {R"({"puc":12345678})", Outcome::kTypeError, std::nullopt},
    };
    // A plain loop instead of parameters, so each expectation streams the reply text to tell cases
    // apart on failure.
    for (const auto& c : cases) {
        std::optional<std::string> puc;
        EXPECT_EQ(read_reply<ClientActivateProximityResponse>(
                      c.reply,
                      [&](const ClientActivateProximityResponse& response) {
                          if (response.puc()) {
                              puc = *response.puc();
                          }
                      }),
                  c.outcome)
            << c.reply;
        EXPECT_EQ(puc, c.puc) << c.reply;
    }
}

TEST(AssociateReply, ReadsTheBaseMembersOnly) {
    // result holds a string, which the sign-task reply refuses; reading succeeds here, which shows
    // this response reads no result member, only the base ones.
    json::JsonValue reply = json::read_json_value(R"({"otpKey":"QQ==","result":"ignored"})");
    const ClientAssociateResponse response{JsonObjectReader(reply)};
    EXPECT_EQ(response.otp_key(), std::string("A"));
}

// ---- the task ----

json::JsonMembers full_task() {
    // Every task member is present with a valid value. timestamp is the decimal text of
    // milliseconds, sent as a string, and id comes first, which the duplicate-task test depends
    // on.
    return {
        {"id", "t-1"},
        {"type", "SIGN_TRANSACTION"},
        {"title", "Payment"},
        {"message", "Pay 10.00 to \"Shop\""},
        {"user", "alice"},
        {"site", "shop.example"},
        {"timestamp", "1700000000123"},
        {"logoURI", "https://cdn.example/logo.png"},
    };
}

// The reply {"otpKey":..., "task": <task>} with the task's member `key` replaced
// by `value`, or removed when there is no value.
std::string task_reply(const std::string& key, const std::optional<json::JsonValue>& value) {
    // Members keep their order: a replaced member stays in its place, and a key that matches
    // nothing, such as the empty one, leaves the task whole.
    json::JsonMembers task;
    for (const auto& member : full_task()) {
        if (member.key != key) {
            task.push_back(member);
        } else if (value) {
            task.emplace_back(key, *value);
        }
    }
    // The otpKey member lets the task tests check that the base members are still read.
    return json::write_json_value(
        json::JsonValue(json::JsonMembers{{"otpKey", "QQ=="}, {"task", task}}));
}

TEST(TaskReply, ReadsEveryField) {
    Task task;
    EXPECT_EQ(read_reply<ClientTaskResponse>(task_reply("", std::nullopt),
                                             [&](const ClientTaskResponse& response) {
                                                 EXPECT_EQ(response.otp_key(), std::string("A"));
                                                 task = response.task();
                                             }),
              Outcome::kRead);
    EXPECT_EQ(task.id, "t-1");
    EXPECT_EQ(task.type, "SIGN_TRANSACTION");
    EXPECT_EQ(task.title, "Payment");
    EXPECT_EQ(task.message, "Pay 10.00 to \"Shop\"");
    EXPECT_EQ(task.user, "alice");
    EXPECT_EQ(task.site, "shop.example");
    // The timestamp text is in milliseconds, so the .123 fraction comes from its last three
    // digits.
    EXPECT_EQ(task.timestamp, boost::posix_time::time_from_string("2023-11-14 22:13:20.123"));
    // text() gives back the URI exactly as sent.
    EXPECT_EQ(task.logo_uri.text(), "https://cdn.example/logo.png");
}

TEST(TaskReply, ADefaultTaskIsGenericAndHasNoDate) {
    const Task task;
    EXPECT_EQ(task.type, "GENERIC_TASK");
    // Concatenation checks five fields are empty in one expectation.
    EXPECT_EQ(task.id + task.title + task.message + task.user + task.site, "");
    EXPECT_TRUE(task.timestamp.is_not_a_date_time());
    EXPECT_EQ(task.logo_uri.text(), "");
}

struct TaskMemberCase {
    const char* name;
    std::string key;
    std::optional<json::JsonValue> value;  // none removes the member
    Outcome outcome;
    // Runs on the task only when reading succeeded; error cases leave it empty.
    std::function<void(const Task&)> check = {};

    void PrintTo(const TaskMemberCase& c, std::ostream* out) { *out << c.name; }
};

class TaskMember : public ::testing::TestWithParam<TaskMemberCase> {};

TEST_P(TaskMember, IsRequiredOrDefaultedAsTheServiceSendsIt) {
    const TaskMemberCase& c = GetParam();
    EXPECT_EQ(read_reply<ClientTaskResponse>(task_reply(c.key, c.value),
                                             [&](const ClientTaskResponse& response) {
                                                 if (c.check) {
                                                     c.check(response.task());
                                                 }
                                             }),
              c.outcome);
}

// A default JsonValue, which the cases below use as a JSON null member.
const json::JsonValue kNull;

// type, title and logoURI default when missing, and type and logoURI also when null. id, message,
// user, site and timestamp are required, and null is no substitute. A member of the wrong JSON
// kind is a type error, timestamp included, since it must be text. A relative logo is accepted as
// written, and logo texts that are not URIs give kBadUri.
INSTANTIATE_TEST_SUITE_P(
    Members, TaskMember,
    ::testing::Values(
        TaskMemberCase{"NoType", "type", std::nullopt, Outcome::kRead,
                       [](const Task& task) { EXPECT_EQ(task.type, "GENERIC_TASK"); }},
        TaskMemberCase{"NullType", "type", kNull, Outcome::kRead,
                       [](const Task& task) { EXPECT_EQ(task.type, "GENERIC_TASK"); }},
        TaskMemberCase{"NoTitle", "title", std::nullopt, Outcome::kRead,
                       [](const Task& task) { EXPECT_EQ(task.title, ""); }},
        TaskMemberCase{"NoLogo", "logoURI", std::nullopt, Outcome::kRead,
                       [](const Task& task) { EXPECT_EQ(task.logo_uri.text(), ""); }},
        TaskMemberCase{"NullLogo", "logoURI", kNull, Outcome::kRead,
                       [](const Task& task) { EXPECT_EQ(task.logo_uri.text(), ""); }},
        TaskMemberCase{"RelativeLogo", "logoURI", json::JsonValue("img/logo.png"), Outcome::kRead,
                       [](const Task& task) { EXPECT_EQ(task.logo_uri.text(), "img/logo.png"); }},
        TaskMemberCase{"NoId", "id", std::nullopt, Outcome::kTypeError},
        TaskMemberCase{"NoMessage", "message", std::nullopt, Outcome::kTypeError},
        TaskMemberCase{"NoUser", "user", std::nullopt, Outcome::kTypeError},
        TaskMemberCase{"NoSite", "site", std::nullopt, Outcome::kTypeError},
        TaskMemberCase{"NullSite", "site", kNull, Outcome::kTypeError},
        TaskMemberCase{"NoTimestamp", "timestamp", std::nullopt, Outcome::kTypeError},
        TaskMemberCase{"NumericId", "id", json::JsonValue(1), Outcome::kTypeError},
        TaskMemberCase{"NumericType", "type", json::JsonValue(1), Outcome::kTypeError},
        TaskMemberCase{"BooleanTitle", "title", json::JsonValue(true), Outcome::kTypeError},
        TaskMemberCase{"NumericTimestamp", "timestamp", json::JsonValue(std::int64_t{0}),
                       Outcome::kTypeError},
        TaskMemberCase{"NumericLogo", "logoURI", json::JsonValue(1), Outcome::kTypeError},
        TaskMemberCase{"MalformedLogo", "logoURI", json::JsonValue("https://cdn example/logo"),
                       Outcome::kBadUri},
        TaskMemberCase{"LogoWithColonInFirstSegment", "logoURI", json::JsonValue("a:b:%zz"),
                       Outcome::kBadUri}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(TaskReply, NeedsATaskObject) {
    // Binding by value builds a std::string from each literal.
    for (const std::string reply :
         {R"({})", R"({"task":null})", R"({"task":[]})", R"({"task":"t-1"})"}) {
        // A missing, null, array or string task is a type error.
        EXPECT_EQ(read_reply<ClientTaskResponse>(reply), Outcome::kTypeError) << reply;
    }
}

TEST(TaskReply, TheFirstOfTwoTasksCounts) {
    json::JsonMembers second = full_task();
    // front() is the id member, so the second task differs only in its id.
    second.front().value = "t-2";
    const std::string reply = json::write_json_value(
        json::JsonValue(json::JsonMembers{{"task", full_task()}, {"task", second}}));
    EXPECT_EQ(read_reply<ClientTaskResponse>(
                  reply, [](const ClientTaskResponse& r) { EXPECT_EQ(r.task().id, "t-1"); }),
              Outcome::kRead);
}

struct TimestampCase {
    const char* name;
    std::string text;
    Outcome outcome;
    // Parsed by time_from_string only on kRead; other cases never use it.
    const char* time = "";  // when read
};

void PrintTo(const TimestampCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class TaskTimestamp : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(TaskTimestamp, IsMillisecondsSince1970WithinTheCalendar) {
    const TimestampCase& c = GetParam();
    // The text goes in as a JSON string, the form in which the service sends timestamps.
    EXPECT_EQ(read_reply<ClientTaskResponse>(task_reply("timestamp", json::JsonValue(c.text)),
                                             [&](const ClientTaskResponse& response) {
                                                 EXPECT_EQ(
                                                     response.task().timestamp,
                                                     boost::posix_time::time_from_string(c.time));
                                             }),
              c.outcome);
}

// A sign and leading zeros are accepted, and -0 equals 0. 253402300800000 and -17987443200001 are
// each one millisecond beyond an accepted bound and give range errors. Text that fits no int64
// fails conversion as a bad number, while int64 values outside the calendar are range errors, so
// the two checks differ by where they fail. Blanks, fractions, exponents, hexadecimal and
// non-ASCII digits are all refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, TaskTimestamp,
    ::testing::Values(
        TimestampCase{"Zero", "0", Outcome::kRead, "1970-01-01 00:00:00"},
        TimestampCase{"One", "1", Outcome::kRead, "1970-01-01 00:00:00.001"},
        TimestampCase{"PlusOne", "+1", Outcome::kRead, "1970-01-01 00:00:00.001"},
        TimestampCase{"MinusOne", "-1", Outcome::kRead, "1969-12-31 23:59:59.999"},
        TimestampCase{"MinusZero", "-0", Outcome::kRead, "1970-01-01 00:00:00"},
        TimestampCase{"LeadingZeros", "000042", Outcome::kRead, "1970-01-01 00:00:00.042"},
        TimestampCase{"LastMillisecondOf9999", "253402300799999", Outcome::kRead,
                      "9999-12-31 23:59:59.999"},
        TimestampCase{"FirstDayOf1400", "-17987443200000", Outcome::kRead, "1400-01-01 00:00:00"},
        TimestampCase{"Year10000", "253402300800000", Outcome::kRangeError},
        TimestampCase{"Before1400", "-17987443200001", Outcome::kRangeError},
        // Microsecond ticks of these would overflow a 64-bit count.
        TimestampCase{"LargestInt64", "9223372036854775807", Outcome::kRangeError},
        TimestampCase{"SmallestInt64", "-9223372036854775808", Outcome::kRangeError},
        TimestampCase{"BeyondInt64", "9223372036854775808", Outcome::kBadNumber},
        TimestampCase{"Empty", "", Outcome::kBadNumber},
        TimestampCase{"SignOnlyMinus", "-", Outcome::kBadNumber},
        TimestampCase{"SignOnlyPlus", "+", Outcome::kBadNumber},
        TimestampCase{"TwoSigns", "+-1", Outcome::kBadNumber},
        TimestampCase{"LeadingBlank", " 1", Outcome::kBadNumber},
        TimestampCase{"TrailingBlank", "1 ", Outcome::kBadNumber},
        TimestampCase{"Fraction", "1.5", Outcome::kBadNumber},
        TimestampCase{"Exponent", "1e3", Outcome::kBadNumber},
        TimestampCase{"Hexadecimal", "0x10", Outcome::kBadNumber},
        TimestampCase{"ArabicIndicDigit", "\xD9\xA1",
                      Outcome::kBadNumber}),  // a digit, but not an ASCII one
    [](const auto& test_info) { return test_info.param.name; });

}  // namespace
}  // namespace qv::client_api::v5
