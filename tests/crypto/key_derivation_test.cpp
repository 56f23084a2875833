#include "crypto/key_derivation.hpp"

#include <gtest/gtest.h>
#include <boost/algorithm/hex.hpp>

namespace qv::crypto {
namespace {

// Keys stored by earlier runs were derived with these exact results: a change of
// salt, iteration count or hash would make them unreadable. The values come from
// an independent PBKDF2-HMAC-SHA1 implementation.
TEST(DeriveKeyTest, ResultsAreFixedForAllTime) {
    const struct {
        std::string text;
        const char* key;
    } cases[] = {
        {"", "fd73e8084d2c62945cc81f942aa136ef"},
        {"password", "b3495c4e8487674f4af472205cca7bca"},
        {"a longer text with masked bytes", "5ecae6e57353cd7af53957a3e4f88c2a"},
        {std::string("\x00\xff\x80"
                     "bytes",
                     8),
         "d67e95060d2b575636b9749882f15d79"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(boost::algorithm::hex_lower(derive_key(c.text)), c.key);
    }
}

}  // namespace
}  // namespace qv::crypto
