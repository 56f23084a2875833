/*
 * Tests that ControlFileMapper::Map takes the version from a JSON control file whatever other
 * members it has, and that it refuses texts with no string version, checking for each refused text
 * which kind of exception it throws and its message.
 */
#include "update/control_file.hpp"

#include "core/exception.hpp"
#include "support/error_message.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qv::update {
namespace {

TEST(ControlFile, TakesTheVersionAndIgnoresTheRest) {
    EXPECT_EQ(ControlFileMapper::Map(R"({"version":"1.14.2"})").version, "1.14.2");
    EXPECT_EQ(ControlFileMapper::Map(R"({"notes":{"en":"x"},"version":"1.15","size":3})").version,
              "1.15");
}

TEST(ControlFile, RefusesWhatNamesNoVersion) {
    struct Case {
        const char* text;
        const char* failure;
    };
    // Each case pairs a text with the kind and message of the failure expected; an empty message
    // after "ParseException: " is matched exactly too.
    const std::vector<Case> cases = {
        {R"({})", "ParseException: empty version"},
        {R"({"version":null})", "ParseException: empty version"},
        {R"({"version":1.14})", "runtime_error: value type is 5 not 2"},
        {R"({"version":["1.14.2"]})", "runtime_error: value type is 1 not 2"},
        {R"(["1.14.2"])", "runtime_error: value type is 1 not 0"},
        {R"({"version":"1.14.2")", "ParseException: "},
        {"", "ParseException: "},
    };
    for (const Case& c : cases) {
        // Stays "none" when Map accepts the text, so an accepted case fails the comparison.
        std::string failure = "none";
        try {
            ControlFileMapper::Map(c.text);
        } catch (const qv::ParseException& error) {
            failure = "ParseException: " + qv::test::message_of(error);
        } catch (const std::runtime_error& error) {
            failure = std::string("runtime_error: ") + error.what();
        }
        // The text is streamed so a failing case names itself.
        EXPECT_EQ(failure, c.failure) << c.text;
    }
}

}  // namespace
}  // namespace qv::update
