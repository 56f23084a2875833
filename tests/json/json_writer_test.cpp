/*
 * Checks the JSON writer four ways: exact compact texts for each kind of value, texts that the
 * reader turns back into equal values, values the writer refuses along with the status number in
 * its message, and JSONP wrapping. The tests share nothing, so they can run in any order.
 */
#include "json/json_value.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

using qv::json::JsonElements;
using qv::json::JsonMembers;
using qv::json::JsonValue;

// Turns a refusal into its runtime_error message so tests can compare it as a string, or returns
// "no error" when writing succeeds; any other exception type passes through.
std::string write_error_text(const JsonValue& value) {
    try {
        qv::json::write_json_value(value);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// Depth 1 gives [] and depth 3 gives [[[]]]; a depth of 0 or less also gives [].
JsonValue nested_arrays(int depth) {
    JsonValue value(JsonElements{});
    for (int i = 1; i < depth; ++i) {
        value = JsonValue(JsonElements{value});
    }
    return value;
}

TEST(JsonWriter, CompactTexts) {
    const struct {
        JsonValue value;
        const char* text;
    } cases[] = {
        {JsonValue(), "null"},
        {JsonValue(false), "false"},
        {JsonValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {JsonValue(2.0), "2.0"},
        {JsonValue(-0.0), "-0.0"},
        {JsonValue(0.5), "0.5"},
        {JsonValue(0.1), "0.10000000000000000555"},
        {JsonValue(1e300), "1.0000000000000000525e+300"},
        {JsonValue("q\"b\\s/\n\t\x01\xc3\xa9"), R"("q\"b\\s/\n\t\u0001é")"},
        {JsonValue(JsonMembers{{"b", 1}, {"a", JsonValue(JsonElements{})}, {"b", "x"}}),
         R"({"b":1,"a":[],"b":"x"})"},
        {JsonValue(JsonElements{JsonValue(JsonMembers{}), JsonValue(), 3}), "[{},null,3]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::json::write_json_value(c.value), c.text);
    }
}

TEST(JsonWriter, TextsReadBackToEqualValues) {
    const JsonValue values[] = {
        JsonValue(JsonMembers{
            {"a", 1}, {"a", JsonValue(JsonElements{0.25, "x", true})}, {"", JsonValue()}}),
        JsonValue(std::numeric_limits<std::int64_t>::max()),
        JsonValue(0.1),
        JsonValue(DBL_MAX),
        JsonValue(DBL_MIN),
        JsonValue(std::numeric_limits<double>::denorm_min()),
        JsonValue(-123456.789e-20),
        JsonValue(std::string("\x7f\xc3\xa9\xf0\x9f\x98\x80 \b\f")),
        nested_arrays(127),
    };
    for (const JsonValue& value : values) {
        const std::string text = qv::json::write_json_value(value);
        // The written text is printed with any mismatch.
        EXPECT_EQ(qv::json::read_json_value(text), value) << text;
    }
}

TEST(JsonWriter, RefusedValuesNameTheGeneratorStatus) {
    EXPECT_EQ(write_error_text(JsonValue(std::nan(""))), "Write JSON failed: 5");
    EXPECT_EQ(write_error_text(JsonValue(JsonElements{1, HUGE_VAL})), "Write JSON failed: 5");
    EXPECT_EQ(write_error_text(JsonValue(JsonMembers{{"x", -HUGE_VAL}})), "Write JSON failed: 5");
    // Together with the 127 levels read back above, this puts the writer's nesting limit between
    // 127 and 128.
    EXPECT_EQ(write_error_text(nested_arrays(128)), "Write JSON failed: 2");
}

TEST(Jsonp, WrapsTheTextInTheCallback) {
    // One space goes on each side of the text, followed by a closing semicolon.
    EXPECT_EQ(qv::json::wrap_jsonp("cb", "{}"), "cb( {} );");
    EXPECT_EQ(qv::json::wrap_jsonp("jQuery_1", R"({"statusCode":200})"),
              R"(jQuery_1( {"statusCode":200} );)");
}

}  // namespace
