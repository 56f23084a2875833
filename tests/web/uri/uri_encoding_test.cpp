/*
 * Checks percent encoding with a character predicate or a path flag, and decoding, including what
 * decoding does with malformed escapes.
 */
#include "web/uri/uri_encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv::web {
namespace {

TEST(UriFunctions, PercentCoding) {
    EXPECT_EQ(percent_encode("\xE9 a/", is_uri_char), "%E9%20a%2F");
    // With true, only the first segment's colon is encoded; with false, the colon is left as is.
    EXPECT_EQ(percent_encode_path("a:b/c:d \x01", true), "a%3Ab/c:d%20%01");
    EXPECT_EQ(percent_encode_path("a:b", false), "a:b");
    // Hex digits decode in either case, "+" stays as is, an invalid escape gives "?", cut-off
    // escapes stay as text, and %00 gives a zero byte.
    const std::vector<std::pair<std::string, std::string>> decoded = {
        {"%41%4a%4A+", "AJJ+"},        {"%zz!", "?!"}, {"a%4", "a%4"}, {"%", "%"},
        {"%00", std::string(1, '\0')},
    };
    for (const auto& [text, expected] : decoded) {
        EXPECT_EQ(percent_decode(text), expected) << text;
    }
}

}  // namespace
}  // namespace qv::web
