/*
 * Tests JsonValue kinds, accessors, equality and copying, and the JsonMembers lookups and merge.
 * Two helpers turn a thrown error into text, runtime_error_text for accessor kind mismatches and
 * parse_error_message for lookup failures, each giving "no error" when nothing was thrown, so one
 * EXPECT_EQ checks both the throw and its message. JsonMembers is treated as an ordered list of
 * key and value pairs: order counts for equality, duplicate keys are allowed, lookups see the
 * first match, and merging moves replaced keys to the end.
 */
#include "json/json_value.hpp"

#include "core/exception.hpp"
#include "support/error_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>

namespace {

using qv::json::JsonElements;
using qv::json::JsonMembers;
using qv::json::JsonType;
using qv::json::JsonValue;

// Only runtime_error is caught; any other exception leaves the helper and fails the test.
std::string runtime_error_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// message_of gives the message text carried by the ParseException.
std::string parse_error_message(const std::function<void()>& action) {
    try {
        action();
    } catch (const qv::ParseException& error) {
        return qv::test::message_of(error);
    }
    return "no error";
}

TEST(JsonValue, EachConstructorGivesItsKind) {
    const struct {
        JsonValue value;
        JsonType kind;
    } cases[] = {
        {JsonValue(), qv::json::kNull},
        {JsonValue(true), qv::json::kBool},
        {JsonValue(-1), qv::json::kInteger},
        {JsonValue(std::numeric_limits<std::int64_t>::max()), qv::json::kInteger},
        {JsonValue(0.5), qv::json::kDouble},
        {JsonValue(std::string("text")), qv::json::kString},
        {JsonValue("text"), qv::json::kString},
        {JsonValue(JsonMembers{}), qv::json::kObject},
        {JsonValue(JsonElements{}), qv::json::kArray},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.type(), c.kind);
        EXPECT_EQ(c.value.is_null(), c.kind == qv::json::kNull);
    }
    // The int -1 widened to 64 bits keeps its value -1.
    EXPECT_EQ(JsonValue(-1).as_int64(), -1) << "an int is sign-extended";
}

TEST(JsonValue, AccessorOfAnotherKindNamesBothKinds) {
    const JsonValue text("12");
    // The message gives the value's kind, then the kind asked for; from these cases object is 0,
    // array 1, string 2, bool 3, integer 4, double 5 and null 6.
    EXPECT_EQ(runtime_error_text([&] { text.as_int64(); }), "value type is 2 not 4");
    EXPECT_EQ(runtime_error_text([&] { JsonValue().as_object(); }), "value type is 6 not 0");
    EXPECT_EQ(runtime_error_text([&] { JsonValue(1.0).as_int(); }), "value type is 5 not 4");
    EXPECT_EQ(runtime_error_text([&] { JsonValue(1).as_bool(); }), "value type is 4 not 3");
    EXPECT_EQ(runtime_error_text([&] { JsonValue(true).as_double(); }), "value type is 3 not 5");
    EXPECT_EQ(runtime_error_text([&] { text.as_array(); }), "value type is 2 not 1");
}

TEST(JsonValue, NumericAccessors) {
    // as_int keeps the low 32 bits: 4294967297 is 2^32 + 1, so it reads as 1.
    EXPECT_EQ(JsonValue(std::int64_t{4294967297}).as_int(), 1);
    EXPECT_EQ(JsonValue(std::int64_t{-1}).as_int(), -1);
    // An integer reads as a double, though a double does not read as an int.
    EXPECT_EQ(JsonValue(12).as_double(), 12.0) << "an integer reads as a double";
    EXPECT_EQ(JsonValue(12.5).as_double(), 12.5);
}

TEST(JsonValue, EqualityIsByKindAndContentInOrder) {
    const JsonValue ab(JsonMembers{{"a", 1}, {"b", 2}});
    const JsonValue ba(JsonMembers{{"b", 2}, {"a", 1}});
    EXPECT_EQ(ab, JsonValue(JsonMembers{{"a", 1}, {"b", 2}}));
    EXPECT_FALSE(ab == ba) << "member order matters";
    EXPECT_FALSE(JsonValue(1) == JsonValue(1.0)) << "an integer never equals a double";
    // 0.0 and -0.0 are equal because doubles compare by numeric value.
    EXPECT_EQ(JsonValue(0.0), JsonValue(-0.0)) << "doubles compare as numbers";
    EXPECT_FALSE(JsonValue(JsonElements{1, 2}) == JsonValue(JsonElements{2, 1}));
    EXPECT_EQ(JsonValue(), JsonValue());
    // An empty string is not null.
    EXPECT_FALSE(JsonValue("") == JsonValue());
}

TEST(JsonValue, CopiesAreDeep) {
    JsonValue original(JsonMembers{{"list", JsonValue(JsonElements{1})}});
    JsonValue copy = original;
    // as_object gives a mutable reference, so this appends to the copy's nested array; the
    // original keeps its single element.
    copy.as_object()[0].value.as_array().push_back(2);
    EXPECT_EQ(original.as_object()[0].value.as_array().size(), 1u);
    // Assignment copies deeply too: clearing the copy afterwards leaves the original with its one
    // member.
    original = copy;
    copy.as_object().clear();
    EXPECT_EQ(original.as_object().size(), 1u);
}

TEST(JsonMembers, FindMemberSeesTheFirstOfDuplicateKeys) {
    const JsonMembers members{{"a", 1}, {"A", 3}, {"a", 2}};
    // Keys match exactly, by case and without trimming, and the first duplicate wins.
    EXPECT_EQ(qv::json::find_member(members, "a"), JsonValue(1));
    EXPECT_EQ(qv::json::find_member(members, "A"), JsonValue(3));
    // A missing key gives a null value rather than an error.
    EXPECT_TRUE(qv::json::find_member(members, "b").is_null());
    EXPECT_TRUE(qv::json::find_member(members, "a ").is_null());
}

TEST(JsonMembers, RequiredAndOptionalLookup) {
    const JsonMembers members{{"name", "x"},
                              {"count", 3},
                              {"gone", JsonValue()},
                              {"list", JsonValue(JsonElements{true})}};
    using qv::json::get_optional_value;
    using qv::json::get_value;

    // get_value returns the member's value when its kind matches the one asked for.
    EXPECT_EQ(get_value(members, qv::json::kInteger, "count"), JsonValue(3));
    EXPECT_EQ(qv::json::get_string_value(members, "name"), "x");
    EXPECT_EQ(qv::json::get_array_value(members, "list"), JsonElements{true});

    const struct {
        const char* key;
        JsonType type;
        const char* required_error;
        const char* optional_error;  // nullptr: the optional lookup gives null
    } cases[] = {
        {"missing", qv::json::kString, "failed to find: missing", nullptr},
        {"gone", qv::json::kString, "failed to find: gone", nullptr},
        {"count", qv::json::kDouble, "invalid type of: count", "invalid type of: count"},
        {"name", qv::json::kArray, "invalid type of: name", "invalid type of: name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error_message([&] { get_value(members, c.type, c.key); }),
                  c.required_error);
        if (c.optional_error == nullptr) {
            EXPECT_TRUE(get_optional_value(members, c.type, c.key).is_null()) << c.key;
        } else {
            EXPECT_EQ(parse_error_message([&] { get_optional_value(members, c.type, c.key); }),
                      c.optional_error);
        }
    }
    EXPECT_EQ(get_optional_value(members, qv::json::kString, "name"), JsonValue("x"));
    // get_string_value is the required lookup with the kind fixed to string.
    EXPECT_EQ(parse_error_message([&] { qv::json::get_string_value(members, "count"); }),
              "invalid type of: count");
}

TEST(JsonMembers, MergeReplacesAndMovesToTheEnd) {
    JsonMembers members{{"a", 1}, {"b", 2}, {"c", 4}, {"b", 5}};
    // Every existing "b" is removed and the incoming members are appended in order: {a1,b2,c4,b5}
    // merged with {b3,d6} gives {a1,c4,b3,d6}.
    qv::json::merge_members(members, JsonMembers{{"b", 3}, {"d", 6}});
    EXPECT_EQ(members, (JsonMembers{{"a", 1}, {"c", 4}, {"b", 3}, {"d", 6}}));

    // Merging nothing leaves all four members in place.
    qv::json::merge_members(members, JsonMembers{});
    EXPECT_EQ(members.size(), 4u);
}

}  // namespace
