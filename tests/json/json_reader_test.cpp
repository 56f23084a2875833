/*
 * Tests reading JSON text into JsonValue through two kinds of entry point: parse_json_value
 * returns false on bad text and fills an out-parameter, while read_json_value and read_json_object
 * throw qv::ParseException. Accepted texts are compared with values built from JsonValue
 * constructors, for both equality and kind, so "12" must read as an integer and "12.0" as a
 * double. The rejected and strict cases pin the grammar: one value with only space, tab, CR and LF
 * around it, no comments or trailing commas, strict UTF-8, paired surrogates, the full signed
 * 64-bit integer range, and a nesting limit shared with the writer.
 */
#include "json/json_value.hpp"

#include "core/exception.hpp"

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

using qv::json::JsonElements;
using qv::json::JsonMembers;
using qv::json::JsonValue;

std::string nested_arrays(std::size_t depth) {
    // Depth 2 gives "[[]]": the nesting depth equals the number of opening brackets.
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, AcceptedTexts) {
    const struct {
        std::string text;
        JsonValue expected;
    } cases[] = {
        {"12", JsonValue(12)},
        {"-0", JsonValue(0)},
        {"12.0", JsonValue(12.0)},
        {"1e2", JsonValue(100.0)},
        {"-1.5E-1", JsonValue(-0.15)},
        {"9223372036854775807", JsonValue(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775807", JsonValue(-std::numeric_limits<std::int64_t>::max())},
        {"1e-400", JsonValue(0.0)},
        {" \t\r\n null \n", JsonValue()},
        {"true", JsonValue(true)},
        {R"("")", JsonValue("")},
        {R"("a\"\\\/\b\f\n\r\t")", JsonValue("a\"\\/\b\f\n\r\t")},
        {R"("\u00e9\u20ac")", JsonValue("\xc3\xa9\xe2\x82\xac")},
        {R"("\ud83d\ude00")", JsonValue("\xf0\x9f\x98\x80")},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", JsonValue("caf\xc3\xa9 \xf0\x9f\x98\x80")},
        {R"("nul\u0000byte")", JsonValue(std::string("nul\0byte", 8))},
        {"[]", JsonValue(JsonElements{})},
        {"{}", JsonValue(JsonMembers{})},
        {R"([1,"two",[3.0],{"four":null}])",
         JsonValue(JsonElements{1, "two", JsonValue(JsonElements{3.0}),
                                JsonValue(JsonMembers{{"four", JsonValue()}})})},
        {R"({"a":1,"a":2})", JsonValue(JsonMembers{{"a", 1}, {"a", 2}})},
        {R"({"z":{"y":[]},"":true})",
         JsonValue(JsonMembers{{"z", JsonValue(JsonMembers{{"y", JsonValue(JsonElements{})}})},
                               {"", true}})},
    };
    // Worth noting among the cases: "-0" reads as the integer 0, "1e2" is a double though
    // integral, "1e-400" underflows to 0.0 and is accepted, and duplicate keys are both kept, in
    // text order.
    for (const auto& c : cases) {
        // The value starts as a string, so each case shows the parse overwrites it, null included.
        JsonValue value("not yet");
        EXPECT_TRUE(qv::json::parse_json_value(c.text, value)) << c.text;
        EXPECT_EQ(value, c.expected) << c.text;
        EXPECT_EQ(value.type(), c.expected.type()) << c.text;
    }
}

TEST(JsonReader, RejectedTexts) {
    // Rejected cases include integers one past either end of the 64-bit range, which are refused
    // rather than read as doubles, leading zeros, a bare decimal point, trailing text, raw control
    // characters and bytes that are not UTF-8 inside strings, and a NUL after the value, which
    // needs the length-taking string constructor to be kept.
    const std::string cases[] = {
        "",
        "   ",
        "9223372036854775808",
        "-9223372036854775809",
        "123456789012345678901234567890",
        "1e400",
        "-1e400",
        "NaN",
        "Infinity",
        "01",
        "1.",
        ".5",
        "{} x",
        "1 2",
        "{}{}",
        "[1,]",
        R"({"a":1,})",
        "{'a':1}",
        R"({"a"})",
        "{1:2}",
        "[1",
        R"({"a":)",
        "\"open",
        "// comment\n1",
        "/* comment */ 1",
        "nul",
        "True",
        "\"\xff\"",
        "\"\xc3\"",
        "\"a\xe2\x82\"",
        "\"\x80\"",
        R"("\x41")",
        R"("\u12")",
        "\"tab\there\"",
        "\"line\nbreak\"",
        std::string("\"a\0b\"", 5),
        std::string("1\0", 2),
    };
    // Both entry points must agree on every text: false from the one, a ParseException from the
    // other.
    for (const std::string& text : cases) {
        JsonValue value;
        EXPECT_FALSE(qv::json::parse_json_value(text, value)) << text;
        EXPECT_THROW(qv::json::read_json_value(text), qv::ParseException) << text;
    }
}

// Texts the parser underneath takes too lightly, and the one it cannot represent.
TEST(JsonReader, StrictUtf8PairedSurrogatesFullIntegerRangeAndJsonWhiteSpace) {
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"\"\xc0\xaf\"", false},                                 // overlong "/"
        {"\"\xe0\x80\x80\"", false},                             // overlong NUL, three bytes
        {"\"\xf0\x80\x80\x80\"", false},                         // overlong NUL, four bytes
        {"\"\xed\xa0\x80\"", false},                             // U+D800 encoded
        {"\"\xed\xbf\xbf\"", false},                             // U+DFFF encoded
        {"\"\xf4\x90\x80\x80\"", false},                         // U+110000
        {"\"\xf5\x80\x80\x80\"", false},                         // no such lead byte
        {"{\"\xc0\xaf\":1}", false},                             // in a key too
        {"\"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\"", true},  // U+D7FF, U+E000, U+10FFFF
        {R"("\uDFAA")", false},                                  // low surrogate alone
        {R"("\uD800\u0041")", false},                            // high surrogate, then no low one
        {R"("\uD800")", false},                                  // high surrogate at the end
        {R"("\uD800x")", false},
        {R"("\uD800\n")", false},
        {"\"\\uD800\xc3\xa9\"", false},
        {R"("\uDBFF\uDFFF")", true},  // U+10FFFF as a pair
        {R"("\\uD800")", true},       // an escaped backslash, then text
        {"-9223372036854775808", true},
        {"\f1", false},
        {"[1,\v2]", false},
        {"{\"a\"\f:1}", false},
    };
    // Form feed and vertical tab are not JSON white space, so they are refused where a space would
    // be allowed.
    for (const auto& c : cases) {
        JsonValue value;
        EXPECT_EQ(qv::json::parse_json_value(c.text, value), c.accepted) << c.text;
    }
    // The lowest 64-bit value is read as an integer, though its magnitude is one past the largest
    // positive one.
    EXPECT_EQ(qv::json::read_json_value("-9223372036854775808"),
              JsonValue(std::numeric_limits<std::int64_t>::min()));
    // A high and low surrogate pair is joined into one four-byte UTF-8 sequence.
    EXPECT_EQ(qv::json::read_json_value(R"("\uDBFF\uDFFF")"), JsonValue("\xf4\x8f\xbf\xbf"));
}

TEST(JsonReader, NestingIsBoundedLikeTheWriters) {
    JsonValue value;
    const std::string deepest = nested_arrays(qv::json::kMaximumNesting);
    // Exactly kMaximumNesting levels are accepted and written back byte for byte.
    ASSERT_TRUE(qv::json::parse_json_value(deepest, value));
    EXPECT_EQ(qv::json::write_json_value(value), deepest) << "what is read can be written";
    // One level more is refused, and so is a depth far beyond the limit.
    EXPECT_FALSE(qv::json::parse_json_value(nested_arrays(qv::json::kMaximumNesting + 1), value));
    EXPECT_FALSE(qv::json::parse_json_value(nested_arrays(1000000), value));
    // Builds 2000 nested objects, each under the key "k", around the number 1, so objects are
    // checked against the limit as well as arrays.
    const std::string deep_objects = [] {
        std::string text;
        for (int i = 0; i < 2000; ++i) {
            text += R"({"k":)";
        }
        return text + "1" + std::string(2000, '}');
    }();
    EXPECT_FALSE(qv::json::parse_json_value(deep_objects, value));
}

TEST(JsonReader, FailedParseKeepsWhatWasBuilt) {
    JsonValue value;
    // The parse stops at x; the value keeps the elements read before it, [1,2].
    EXPECT_FALSE(qv::json::parse_json_value("[1,2,x]", value));
    EXPECT_EQ(value, JsonValue(JsonElements{1, 2}));
}

TEST(JsonReader, ReadFailureCarriesNoMessage) {
    try {
        qv::json::read_json_value("{");
        FAIL() << "no exception";
    } catch (const qv::ParseException& error) {
        // The exception records the throwing function but no ErrorMessage, so callers get no text
        // describing the fault.
        EXPECT_EQ(boost::get_error_info<qv::ErrorMessage>(error), nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_function>(error), nullptr);
    }
}

TEST(JsonReader, ReadObjectNeedsAnObjectOnTop) {
    // Members keep text order, b before a, and are not sorted.
    EXPECT_EQ(qv::json::read_json_object(R"({"b":2,"a":1})"), (JsonMembers{{"b", 2}, {"a", 1}}));
    try {
        qv::json::read_json_object("[1]");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // A top value of the wrong kind throws a plain runtime_error naming both kinds: array is
        // 1, object is 0.
        EXPECT_STREQ(error.what(), "value type is 1 not 0");
    }
    // Bad text still throws ParseException, before any check of the top value's kind.
    EXPECT_THROW(qv::json::read_json_object("{"), qv::ParseException);
}

}  // namespace
