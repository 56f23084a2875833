/*
 * Checks the query parser and the condition evaluator together. parse_query must accept a small
 * grammar, a property list, one class and at most one condition, and fill a Query from it.
 * format_query must write text that parses back to an equal Query. condition_holds must compare a
 * parsed literal with a value in that value's own kind. Every test parses its text first, so a
 * parser failure shows up in the later checks as well.
 */
#include "platform/query/query_language.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::platform {
namespace {

// One input and whether the parser should take it. A rejected input must also leave a non-empty
// error message.
struct ParseCase {
    const char* text;
    bool accepted;
};

// The rejections cover these inputs: a missing or star property list, a trailing comma, a missing
// class or condition, an unclosed string, a second condition joined by AND, and IS before anything
// but NULL or NOT NULL. They also cover a number with letters after it, an overlong number, a name
// starting with a digit, trailing words and a keyword used as a property. The acceptances show
// keywords in any case, spaces around commas and the text, stacked NOT, a negative number, both
// inequality signs, and an escaped quote inside double quotes.
TEST(ParseQuery, AcceptsTheFormsTheAgentWritesAndNothingElse) {
    const std::vector<ParseCase> cases = {
        {"SELECT A FROM C", true},
        {"SELECT A,B,C_2 FROM Win32_X", true},
        {"select a , b from c where not x = 'y'", true},
        {"SELECT A FROM C WHERE NOT NOT B IS NOT NULL", true},
        {"SELECT A FROM C WHERE B <> -12", true},
        {"SELECT A FROM C WHERE B != TRUE", true},
        {"SELECT A FROM C WHERE B = \"it\\'s\"", true},
        {"  SELECT A FROM C  ", true},
        {"", false},
        {"SELECT FROM C", false},
        {"SELECT * FROM C", false},
        {"SELECT A, FROM C", false},
        {"SELECT A FROM", false},
        {"SELECT A FROM C WHERE", false},
        {"SELECT A FROM C WHERE B = 'open", false},
        {"SELECT A FROM C WHERE B = 1 AND D = 2", false},
        {"SELECT A FROM C WHERE B IS 'x'", false},
        {"SELECT A FROM C WHERE B = 12abc", false},
        {"SELECT A FROM C WHERE B = 99999999999999999999", false},
        {"SELECT 1A FROM C", false},
        {"SELECT A FROM C trailing", false},
        {"SELECT Select FROM C", false},
    };
    for (const ParseCase& c : cases) {
        std::string error;
        const std::optional<Query> query = parse_query(c.text, &error);
        // The message prints the input beside the parser's reason, so a failing case names both.
        EXPECT_EQ(query.has_value(), c.accepted) << c.text << ": " << error;
        if (!c.accepted) {
            // An empty error on a rejection would leave a caller nothing to report.
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(ParseQuery, ReadsEachPart) {
    const std::optional<Query> query =
        parse_query("SELECT Model,Name FROM Disk WHERE NOT InterfaceType = 'USB'");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->properties, (std::vector<std::string>{"Model", "Name"}));
    EXPECT_EQ(query->class_name, "Disk");
    // condition is optional, and it must be present here because the text has a WHERE clause.
    ASSERT_TRUE(query->condition);
    EXPECT_TRUE(query->condition->negated);
    EXPECT_EQ(query->condition->property, "InterfaceType");
    EXPECT_EQ(query->condition->test, QueryCondition::Test::equal);
    // The literal is stored without its quotes and keeps its case as written.
    EXPECT_EQ(query->condition->literal, QueryLiteral(std::string("USB")));

    // Its text reads back as the same query.
    EXPECT_EQ(parse_query(format_query(*query)), query);
    // Inside single quotes a backslash escapes the quote and itself, so 'a\'b\\c' reads as a'b\c.
    // format_query must escape both again for the round trip to compare equal.
    const std::optional<Query> quoted = parse_query(R"(SELECT A FROM C WHERE B <> 'a\'b\\c')");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->condition->literal, QueryLiteral(std::string("a'b\\c")));
    EXPECT_EQ(parse_query(format_query(*quoted)), quoted);
}

// A condition text, the property value it is tested against, and the expected result.
struct HoldsCase {
    const char* condition;
    QueryValue value;
    bool holds;
};

// Text compares without regard to case, so 'usb' matches "USB". Values of different kinds are
// matched across kinds: 'True' holds for a boolean true, 1 for true, '4' for integer 4, and TRUE
// for the text "true". An empty string is not null. A null value fails both = and <>, so only IS
// NULL or a NOT around a comparison holds for it.
TEST(ConditionHolds, ComparesInTheValuesOwnKind) {
    const std::vector<HoldsCase> cases = {
        {"P = 'usb'", std::string("USB"), true},
        {"P = 'USB'", std::string("IDE"), false},
        {"NOT P = 'USB'", std::string("IDE"), true},
        {"P <> 'USB'", std::string("IDE"), true},
        {"P = 'True'", true, true},
        {"P = 'True'", false, false},
        {"P = FALSE", false, true},
        {"P = 1", true, true},
        {"P = 4", std::int64_t{4}, true},
        {"P = '4'", std::int64_t{4}, true},
        {"P = 4", std::string("4"), true},
        {"P = TRUE", std::string("true"), true},
        {"P IS NOT NULL", std::string(""), true},
        // A null equals nothing and differs from nothing.
        {"P IS NULL", QueryValue(), true},
        {"P IS NOT NULL", QueryValue(), false},
        {"P = 'USB'", QueryValue(), false},
        {"P <> 'USB'", QueryValue(), false},
        {"NOT P = 'USB'", QueryValue(), true},
    };
    for (const HoldsCase& c : cases) {
        // Each condition sits behind the same SELECT, so only the condition part varies.
        const std::optional<Query> query =
            parse_query(std::string("SELECT P FROM C WHERE ") + c.condition);
        // ASSERT stops the loop here, so a condition that failed to parse is never dereferenced.
        ASSERT_TRUE(query && query->condition) << c.condition;
        EXPECT_EQ(condition_holds(*query->condition, c.value), c.holds) << c.condition;
    }
}

}  // namespace
}  // namespace qv::platform
