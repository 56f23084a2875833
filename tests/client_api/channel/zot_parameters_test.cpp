/*
 * Tests ZotParameters, which splits a ';'-separated text into key and value pairs and looks keys
 * up in them. Each key runs up to and includes its first colon. The cases pin down pair order,
 * duplicate keys, dropped fields, exact-key lookup, and the exception get_value throws for a
 * missing key.
 */
#include "client_api/channel/zot_parameters.hpp"

#include "core/exception.hpp"

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>

#include <ostream>
#include <stdexcept>

namespace qv::client_api {
namespace {

using Pairs = std::vector<ZotParameters::Pair>;

struct SplitCase {
    const char* text;
    Pairs pairs;
    friend void PrintTo(const SplitCase& split, std::ostream* out) {
        *out << '"' << split.text << '"';
    }
};

class ZotParametersSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ZotParametersSplit, KeepsEveryFieldWithAColonInTextOrder) {
    EXPECT_EQ(ZotParameters(GetParam().text).pairs(), GetParam().pairs);
}

// In the first text, "c" has no colon and is dropped, while "d:x:y" splits only at its first
// colon. Empty fields and a trailing ';' add nothing, and duplicate keys are all kept in text
// order.
INSTANTIATE_TEST_SUITE_P(
    Texts, ZotParametersSplit,
    ::testing::Values(SplitCase{"a:1;b:;c;d:x:y", {{"a:", "1"}, {"b:", ""}, {"d:", "x:y"}}},
                      SplitCase{"", {}}, SplitCase{";;", {}},
                      SplitCase{"sid:abc;", {{"sid:", "abc"}}},
                      SplitCase{":v;k:1;k:2", {{":", "v"}, {"k:", "1"}, {"k:", "2"}}},
                      SplitCase{"iv:QUJD==;mac:x", {{"iv:", "QUJD=="}, {"mac:", "x"}}}));

// Lookup is case-sensitive and matches the whole key. It returns the first of duplicate keys, and
// null when the key is absent.
TEST(ZotParameters, FindsTheFirstPairOfAnExactKey) {
    const ZotParameters fields("k:1;K:2;k:3;key:4");
    ASSERT_NE(fields.find("k:"), nullptr);
    EXPECT_EQ(*fields.find("k:"), "1");
    EXPECT_EQ(*fields.find("K:"), "2");
    EXPECT_EQ(fields.get_value("key:"), "4");
    EXPECT_EQ(fields.find("k"), nullptr);  // the colon belongs to the key
    EXPECT_EQ(fields.find("ke:"), nullptr);
}

TEST(ZotParameters, AMissingValueThrowsWithTheFunctionAttached) {
    const ZotParameters fields("a:1;c");
    try {
        // "c" had no colon, so no "c:" pair exists; the missing key is attached to the exception
        // as its ErrorMessage.
        fields.get_value("c:");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Value not found.");
        const auto* function = boost::get_error_info<boost::throw_function>(error);
        ASSERT_NE(function, nullptr);
        EXPECT_NE(std::string(*function).find("get_value"), std::string::npos);
        const std::string* key = boost::get_error_info<qv::ErrorMessage>(error);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(*key, "c:");
    }
}

}  // namespace
}  // namespace qv::client_api
