/*
 * Checks the version parser and ordering: texts of three or four dot-separated decimal numbers
 * become a four-number Version, anything else throws a ParseException whose message starts with
 * "invalid version: ", versions order number by number, and a refused text is quoted in the
 * message with its control bytes replaced.
 */
#include "update/version.hpp"

#include "core/exception.hpp"
#include "support/error_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::update {
namespace {

TEST(Version, ReadsThreeOrFourNumbers) {
    struct Case {
        const char* text;
        Version expected;
    };
    // Leading zeros are read as decimal, a missing fourth number becomes 0, and 2147483647 is
    // accepted while 1.2.2147483648 in the refused list is one past it.
    const std::vector<Case> cases = {
        {"1.14.2", {1, 14, 2, 0}},
        {"1.14.1.1", {1, 14, 1, 1}},
        {"007.08.0009.0", {7, 8, 9, 0}},
        {"2147483647.0.0", {2147483647, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToVersion(c.text), c.expected) << c.text;
    }
}

TEST(Version, RefusesMalformedTexts) {
    // Each text breaks one rule: too few or too many numbers, an empty part, a sign, surrounding
    // whitespace, a hexadecimal prefix, another separator, a trailing newline, or a number past
    // 2147483647.
    for (const std::string text : {"", "1", "1.15", "1.2.3.4.5", "1..2", "1.2.", ".1.2", "1.a.3",
                                   "1.2.3a", " 1.2.3", "1.2.3 ", "+1.2.3", "-1.2.3", "1.-2.3",
                                   "1.2.2147483648", "0x1.2.3", "1,2,3", "1.2.3\n"}) {
        try {
            ToVersion(text);
            ADD_FAILURE() << "accepted \"" << text << "\"";
        } catch (const qv::ParseException& error) {
            EXPECT_EQ(qv::test::message_of(error).rfind("invalid version: ", 0), 0u) << text;
        }
    }
}

TEST(Version, ComparesNumberByNumberMajorFirst) {
    const Version running = ToVersion("1.14.1");
    // 1.9.0 below 1.14.1 shows the numbers compare as integers, not as text.
    EXPECT_LT(ToVersion("1.9.0"), running);
    EXPECT_LT(running, ToVersion("1.14.1.1"));
    EXPECT_LT(running, ToVersion("1.14.2"));
    EXPECT_LT(running, ToVersion("2.0.0"));
    EXPECT_LT(ToVersion("1.99.99.99"), ToVersion("2.0.0"));
    // A three-number text equals the same text with a fourth number of 0.
    EXPECT_EQ(ToVersion("1.14.1.0"), running);
}

TEST(Version, LogTextCarriesNoControlBytes) {
    // The text comes from the network and ends up in the log.
    try {
        ToVersion("1.2\n400 Update complete.");
        ADD_FAILURE() << "accepted";
    } catch (const qv::ParseException& error) {
        // The newline comes out as a question mark inside the quotes, so a refused text cannot put
        // a line of its own into the log.
        EXPECT_EQ(qv::test::message_of(error), "invalid version: \"1.2?400 Update complete.\"");
    }
}

}  // namespace
}  // namespace qv::update
