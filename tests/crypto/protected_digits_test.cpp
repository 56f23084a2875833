/*
 * Checks that ProtectedDigits reveals an empty string when new, copied or wiped. Also checks that
 * xor_bytes combines equal-length bytes one by one, accepts two empty inputs and throws on unequal
 * lengths.
 */
#include "crypto/protected_digits.hpp"

#include "crypto/bytes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::crypto {
namespace {

TEST(ProtectedDigitsTest, HoldsNoDigitsWhenNewWipedOrCopied) {
    ProtectedDigits digits;
    EXPECT_EQ(digits.reveal(), "");
    const ProtectedDigits copy = digits;
    EXPECT_EQ(copy.reveal(), "");
    digits.wipe();
    EXPECT_EQ(digits.reveal(), "");
}

TEST(XorBytesTest, CombinesEqualLengthsOnly) {
    EXPECT_EQ(xor_bytes({0x0f, 0xf0, 0xaa}, {0xff, 0xff, 0xaa}), (SecureBytes{0xf0, 0x0f, 0x00}));
    EXPECT_EQ(xor_bytes({}, {}), SecureBytes{});
    EXPECT_THROW(xor_bytes({1, 2}, {1}), std::invalid_argument);
}

}  // namespace
}  // namespace qv::crypto
