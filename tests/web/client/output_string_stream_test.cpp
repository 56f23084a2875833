#include "web/client/output_string_stream.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::web {
namespace {

TEST(OutputStringStreamTest, KeepsExactlyWhatWasWrittenAcrossGrowth) {
    // Sizes around each growth step: 16, 24, 36, ... and a single byte.
    for (const std::size_t size : {0u, 1u, 2u, 15u, 16u, 17u, 24u, 25u, 100u, 5000u}) {
        OutputStringStream stream;
        std::string written;
        for (std::size_t i = 0; i < size; ++i) {
            written.push_back(static_cast<char>('a' + i % 26));
        }
        stream << written;
        EXPECT_EQ(stream.str(), written) << size;
    }
}

TEST(OutputStringStreamTest, ClearAfterStrStartsOver) {
    OutputStringStream stream;
    stream << "0123456789abcdefghij";
    EXPECT_EQ(stream.str(), "0123456789abcdefghij");
    stream.clear_text();
    stream << "new";
    stream.put('!');
    EXPECT_EQ(stream.str(), "new!");
    // str() twice in a row gives the same text; writing after it appends.
    EXPECT_EQ(stream.str(), "new!");
    stream.write("\0x", 2);
    EXPECT_EQ(stream.str(), std::string("new!\0x", 6));
}

TEST(OutputStringStreamTest, ClearWhileWritingForgetsTheOldText) {
    // Texts that leave the put area with room, exactly full, and grown once.
    for (const std::size_t before : {5u, 16u, 20u}) {
        OutputStringStream stream;
        stream << std::string(before, 'x');
        stream.clear_text();
        stream << "new";
        EXPECT_EQ(stream.str(), "new") << before;
        const std::string longer(100, 'y');
        stream << longer;
        EXPECT_EQ(stream.str(), "new" + longer) << before;
    }
}

}  // namespace
}  // namespace qv::web
