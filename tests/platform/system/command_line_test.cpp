/*
 * Checks split_argument_block, which splits a block of NUL-ended arguments as found in
 * /proc/self/cmdline. Also checks process_arguments, which must give the same list as that file
 * gives for the running process.
 */
#include "platform/system/command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using qv::platform::split_argument_block;
using ::testing::ElementsAre;

// Each NUL closes one argument. An empty argument survives between two NULs, a final piece without
// a NUL still counts, and an empty block gives no arguments.
TEST(ArgumentBlock, EveryNulEndsOneArgument) {
    using namespace std::string_literals;
    EXPECT_THAT(split_argument_block("prog\0--update\0x\0"s), ElementsAre("prog", "--update", "x"));
    EXPECT_THAT(split_argument_block("prog\0\0last\0"s), ElementsAre("prog", "", "last"));
    EXPECT_THAT(split_argument_block("prog\0cut"s), ElementsAre("prog", "cut"));
    EXPECT_THAT(split_argument_block(""), ElementsAre());
}

TEST(ArgumentBlock, IllFormedUtf8IsDropped) {
    using namespace std::string_literals;
    // A lone lead byte is removed and the rest of the argument kept, rather than the whole
    // argument being dropped.
    EXPECT_THAT(split_argument_block("prog\0tevrin:x\xC3z\0"s), ElementsAre("prog", "tevrin:xz"));
}

TEST(ProcessArguments, AreThisProcesssArguments) {
    // Binary mode lets the NULs through unchanged.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string block{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto arguments = qv::platform::process_arguments();
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(arguments, split_argument_block(block));
    EXPECT_NE(arguments[0].find("command_line_test"), std::string::npos) << arguments[0];
}

}  // namespace
