/*
 * Checks that QueryParameters splits a query into ordered name-value pairs with case-sensitive
 * lookup and percent-decoding, writes pairs back with escapes, and that the Uri helpers return the
 * first of repeated parameters.
 */
#include "web/uri/uri_query.hpp"

#include "web/uri/uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv::web {
namespace {

TEST(QueryParameters, ParsesPiecesAndEncodesThemBack) {
    // Empty pieces from "&&" and the bare "=" are dropped; "%41" decodes to "A" but "+" stays a
    // literal plus, not a space.
    const QueryParameters parsed("a=1&b&=c&=&&d=e%41+");
    EXPECT_EQ(parsed.pairs(),
              (std::vector<QueryParameters::Pair>{{"a", "1"}, {"b", ""}, {"", "c"}, {"d", "eA+"}}));
    EXPECT_EQ(parsed.get("d"), "eA+");
    EXPECT_EQ(parsed.find("D"), nullptr);
    EXPECT_EQ(parsed.get("missing"), "");

    QueryParameters written;
    written.add("a b", "x=y&z");
    written.add("e", "");
    // Only the space and "&" are escaped; an "=" inside a value is written as it is.
    EXPECT_EQ(written.to_string(), "a%20b=x=y%26z&e=");

    const Uri uri("s://h/?k=1&k=2&e");
    EXPECT_EQ(get_query_parameter(uri, "k"), "1");
    EXPECT_TRUE(has_query_parameter(uri, "e"));
    EXPECT_FALSE(has_query_parameter(uri, "K"));
}

}  // namespace
}  // namespace qv::web
