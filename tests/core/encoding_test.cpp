#include "core/encoding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;

TEST(Base64, EncodesWithPaddingByLength) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"\0\xFF\xFE"s, "AP/+"},
        {"\xFB\xFF"s, "+/8="},
    };
    for (const auto& [data, text] : cases) {
        EXPECT_EQ(qv::base64_encode(data), text);
        EXPECT_EQ(qv::base64_encode(data.data(), static_cast<int>(data.size())), text);
    }
    EXPECT_EQ(qv::base64_encode("abc", -1), "");
}

TEST(Base64, LongInputHasNoLineBreaks) {
    const std::string text = qv::base64_encode(std::string(300, 'x'));
    EXPECT_EQ(text.size(), 400u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(Base64, DecodesLeniently) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YWI", "ab"},  // padding may be missing
        {"YQ==", "a"},
        {"YW Jj", "a"},         // stops at a blank, keeps completed bytes
        {"YWJj\nYWJj", "abc"},  // and at a line break
        {"YQ=A", "a\0\0"s},     // "=" inside the text is zero bits
        {"====", ""},
        {"", ""},
        {"Y", ""},  // six bits make no byte
        {"*YWJj", ""},
        {"AP/+", "\0\xFF\xFE"s},
    };
    for (const auto& [text, data] : cases) {
        EXPECT_EQ(qv::base64_decode(text), data) << text;
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string data;
    for (int i = 0; i < 256; ++i) {
        data += static_cast<char>(i);
    }
    for (std::size_t length = 0; length <= data.size(); length += 37) {
        const std::string part = data.substr(0, length);
        EXPECT_EQ(qv::base64_decode(qv::base64_encode(part)), part) << length;
    }
}

TEST(Hex, LowerCaseHighNibbleFirst) {
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x9B};
    EXPECT_EQ(qv::hex_encode(bytes, 2), "0aff");
    EXPECT_EQ(qv::hex_encode(bytes, 4), "0aff009b");
    EXPECT_EQ(qv::hex_encode(bytes, 0), "");
    EXPECT_EQ(qv::hex_encode(bytes, -3), "");
}

TEST(SplitString, KeepsEmptyPieces) {
    EXPECT_THAT(qv::split_string("a;;b", ';'), ElementsAre("a", "", "b"));
    EXPECT_THAT(qv::split_string(";a", ';'), ElementsAre("", "a"));
    EXPECT_THAT(qv::split_string("a;", ';'), ElementsAre("a", ""));
    EXPECT_THAT(qv::split_string("", ';'), ElementsAre(""));
    EXPECT_THAT(qv::split_string("abc", ';'), ElementsAre("abc"));
}

TEST(SplitIntoChunks, FixedLengthPiecesLastShorter) {
    const std::string text = "0123456789";
    EXPECT_THAT(qv::split_into_chunks(text, 4), ElementsAre("0123", "4567", "89"));
    EXPECT_THAT(qv::split_into_chunks(text, 5), ElementsAre("01234", "56789"));
    EXPECT_THAT(qv::split_into_chunks(text, 10), ElementsAre(text));
    EXPECT_THAT(qv::split_into_chunks(text, 11), ElementsAre(text));
    EXPECT_THAT(qv::split_into_chunks(text, 0), ElementsAre());
    EXPECT_THAT(qv::split_into_chunks("", 4), ElementsAre());
}

TEST(NewUuidString, CanonicalRandomVersion4) {
    const std::regex canonical(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string first = qv::new_uuid_string();
    const std::string second = qv::new_uuid_string();
    EXPECT_TRUE(std::regex_match(first, canonical)) << first;
    EXPECT_TRUE(std::regex_match(second, canonical)) << second;
    EXPECT_NE(first, second);
}

TEST(XorUnscramble, IsItsOwnInverseOverTheGivenLength) {
    const char key = 0x5A;
    const std::string plain = "Win32\0text"s;
    const std::string scrambled =
        qv::xor_unscramble(plain.data(), static_cast<int>(plain.size()), &key);
    ASSERT_EQ(scrambled.size(), plain.size());
    EXPECT_EQ(static_cast<unsigned char>(scrambled[0]), 'W' ^ 0x5A);
    EXPECT_EQ(scrambled[5], key);  // a NUL byte is data like any other
    EXPECT_EQ(qv::xor_unscramble(scrambled.data(), static_cast<int>(scrambled.size()), &key),
              plain);
    EXPECT_EQ(qv::xor_unscramble(plain.data(), 0, &key), "");
}

}  // namespace
