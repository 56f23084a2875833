/*
 * Checks that header lookups match names ignoring case and keep the order of the stored entries,
 * and that setting a header replaces every match.
 */
#include "web/http/http_message.hpp"

#include "web/http/header_pairs.hpp"

#include <gtest/gtest.h>
#include <boost/optional/optional_io.hpp>

#include <string>
#include <vector>

namespace qv::web {
namespace {

using test::Headers;
using test::headers_of;

TEST(HttpMessage, HeaderNamesCompareIgnoringCase) {
    HttpMessage message;
    message.headers() = {{"Content-Type", "a"}, {"X", "1"}, {"Content-Type", "b"}, {"x", "2"}};
    EXPECT_EQ(message.get_header("CONTENT-type"), std::string("a"));
    EXPECT_EQ(message.find_headers("x"), (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(message.get_header("Content"));

    message.set_header("content-type", "c");
    // Both "Content-Type" entries are dropped, whatever their case. The new header is appended
    // last under the spelling passed to set_header. The two "X" entries stay in place.
    EXPECT_EQ(headers_of(message), (Headers{{"X", "1"}, {"x", "2"}, {"content-type", "c"}}));
}

}  // namespace
}  // namespace qv::web
