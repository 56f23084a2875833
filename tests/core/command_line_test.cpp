/*
 * Checks CommandLineArguments matching. Options match whole arguments exactly, and an option's
 * value is the argument after its first occurrence. Prefixes match from the start of any argument,
 * the program name included, and the default constructor takes the current process's arguments.
 */
#include "core/command_line.hpp"

#include "platform/system/command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds an argc/argv pair over the strings. texts is a by-value copy that is destroyed on return,
// so the result is usable only if the arguments are copied at construction, which these tests rely
// on. With no texts the count is 0.
qv::CommandLineArguments arguments_of(std::vector<std::string> texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    return qv::CommandLineArguments(static_cast<int>(pointers.size()), pointers.data());
}

TEST(CommandLineArguments, OptionsAreWholeArguments) {
    const auto arguments = arguments_of({"prog", "--update", "x"});
    EXPECT_TRUE(arguments.has_option("--update"));
    EXPECT_FALSE(arguments.has_option("--up"));
    EXPECT_FALSE(arguments.has_option("--UPDATE"));
    // Argument 0, the program name, is matched like any other.
    EXPECT_TRUE(arguments.has_option("prog"));
    EXPECT_EQ(arguments.option_value("--update"), "x");
    EXPECT_EQ(arguments.option_value("x"), "");  // the last argument has no value
    EXPECT_EQ(arguments.option_value("--absent"), "");
}

TEST(CommandLineArguments, TheFirstOccurrenceGivesTheValue) {
    const auto arguments = arguments_of({"prog", "--update", "first", "--update", "second"});
    EXPECT_EQ(arguments.option_value("--update"), "first");
    // A value that is itself the option still counts as the value.
    EXPECT_EQ(arguments_of({"prog", "--update", "--update"}).option_value("--update"), "--update");
}

TEST(CommandLineArguments, PrefixesMatchAtTheStartOnly) {
    const auto arguments = arguments_of({"prog", "x--up", "--update", "tevrin:a", "tevrin:b"});
    EXPECT_TRUE(arguments.has_prefix("--up"));
    EXPECT_EQ(arguments.find_with_prefix("--up"), "--update");
    EXPECT_EQ(arguments.find_with_prefix("tevrin"), "tevrin:a");
    EXPECT_EQ(arguments.find_with_prefix("pr"), "prog");  // argument 0 counts
    EXPECT_EQ(arguments.find_with_prefix(""), "prog");
    EXPECT_FALSE(arguments.has_prefix("up"));
    EXPECT_EQ(arguments.find_with_prefix("up"), "");
    // With no arguments even the empty prefix matches nothing.
    EXPECT_FALSE(arguments_of({}).has_prefix(""));
}

TEST(CommandLineArguments, NarrowArgumentsAreCopiedAsTheyAre) {
    // The value includes a byte above 0x7F, which must come back unchanged.
    const auto arguments = arguments_of({"prog", "--update-stage-one-json", "{\"a\":\"\xC3\"}"});
    EXPECT_EQ(arguments.option_value("--update-stage-one-json"), "{\"a\":\"\xC3\"}");
}

TEST(CommandLineArguments, DefaultsToThisProcesssArguments) {
    const qv::CommandLineArguments arguments;
    EXPECT_EQ(arguments.arguments(), qv::platform::process_arguments());
    ASSERT_FALSE(arguments.arguments().empty());
    // Argument 0 is expected to name the test executable.
    EXPECT_NE(arguments.arguments()[0].find("command_line_test"), std::string::npos);
}

}  // namespace
