/*
 * Checks the conversions between UTF-16 and UTF-8 and the UTF-8 cleaner. Well-formed text passes
 * through unchanged, embedded NUL characters included. Each unpaired surrogate or ill-formed byte
 * run is dropped by itself, and the valid characters next to it are kept.
 */
#include "platform/text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qv::platform::sanitize_utf8;
using qv::platform::utf16_to_utf8;
using qv::platform::utf8_to_utf16;

TEST(Utf16ToUtf8, ValidTextInEveryLength) {
    EXPECT_EQ(utf16_to_utf8(u""), "");
    EXPECT_EQ(utf16_to_utf8(u"A\u00E9\u20AC\U0001F600"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // The explicit length keeps the embedded NUL, which building the strings from a character
    // pointer would cut off.
    EXPECT_EQ(utf16_to_utf8(std::u16string(u"a\0b", 3)), std::string("a\0b", 3));
}

TEST(Utf16ToUtf8, AnUnpairedSurrogateLosesOnlyItself) {
    const std::u16string high(1, char16_t(0xD83D));
    const std::u16string low(1, char16_t(0xDE00));
    // After a high surrogate that has no low one to pair with, only that unit is dropped and the
    // next unit is tried afresh, so a valid pair that follows still converts.
    const std::vector<std::pair<std::u16string, std::string>> cases = {
        {u"x" + high + u"z", "xz"},
        {u"x" + low + u"z", "xz"},
        {high, ""},
        {u"x" + high, "x"},
        {low + high + low, "\xF0\x9F\x98\x80"},  // the second and third still pair up
        {high + high + low + u"z", "\xF0\x9F\x98\x80z"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(utf16_to_utf8(input), expected) << input.size();
    }
}

TEST(SanitizeUtf8, DropsOnlyTheIllFormedPart) {
    // Each bad run sits between two ASCII letters, which shows that the characters on both sides
    // survive.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"x\xC3z", "xz"},              // a lead byte without its continuation
        {"x\xE2\x82z", "xz"},          // a three-byte sequence cut short
        {"x\x80\xBFz", "xz"},          // stray continuation bytes
        {"x\xC0\xAFz", "xz"},          // overlong "/"
        {"x\xE0\x80\xAFz", "xz"},      // overlong three-byte form
        {"x\xED\xA0\x80z", "xz"},      // an encoded surrogate
        {"x\xF4\x90\x80\x80z", "xz"},  // above U+10FFFF
        {"x\xF8\x88\x80\x80\x80z", "xz"},
        {"\xC3\xC3\xA9", "\xC3\xA9"},  // the second lead byte starts a good character
        {"\xE2\x82", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(sanitize_utf8(input), expected) << input;
    }
}

TEST(Utf8ToUtf16, RoundTripsAndDropsIllFormedParts) {
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(utf8_to_utf16(text), u"A\u00E9\u20AC\U0001F600");
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text)), text);
    // utf8_to_utf16 drops a lead byte with no continuation in the same way that sanitize_utf8
    // does.
    EXPECT_EQ(utf8_to_utf16("x\xC3z"), u"xz");
}

}  // namespace
