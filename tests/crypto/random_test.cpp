/*
 * Tests the random helpers: output length, fresh bytes on each call, and a CertificateException on
 * a negative length. Also checks that pad_with_random puts random bytes in front of the data up to
 * a whole number of blocks and reports their count through its out-parameter.
 */
#include "crypto/random.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::crypto {
namespace {

TEST(RandomTest, GivesRequestedLengthAndNewBytesEachTime) {
    for (int length : {0, 1, 32, 1000}) {
        SCOPED_TRACE(length);
        const std::string first = random_string(length);
        EXPECT_EQ(first.size(), static_cast<size_t>(length));
        // Short draws can match by chance, and two empty ones always match, so freshness is
        // checked only from 32 bytes up.
        if (length >= 32) {
            EXPECT_NE(random_string(length), first);
        }
    }
    unsigned char buffer[32] = {};
    random_fill(buffer, sizeof buffer);
    // A working generator gives 32 zero bytes with negligible chance.
    EXPECT_NE(std::string(buffer, buffer + 32), std::string(32, '\0'));
}

TEST(RandomTest, NegativeLengthIsAnError) {
    unsigned char buffer[1];
    EXPECT_THROW(random_string(-1), qv::CertificateException);
    EXPECT_THROW(random_fill(buffer, -1), qv::CertificateException);
}

TEST(PadWithRandomTest, PadsInFrontUpToTheNextWholeBlock) {
    // The count is never zero: 17 in blocks of 16 gets 15 more to reach 32, and 32 already fills
    // two blocks, yet it gets a whole block of 16 more.
    const struct {
        size_t length;
        unsigned block;
        int count;
    } cases[] = {
        {32, 16, 16}, {31, 16, 1}, {0, 16, 16}, {17, 16, 15}, {5, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " in blocks of " + std::to_string(c.block));
        const std::string data(c.length, 'd');
        int count = -1;
        const SecureString padded = pad_with_random(data, count, c.block);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(padded.size(), c.length + static_cast<std::size_t>(c.count));
        // The original data follows the padding unchanged.
        EXPECT_EQ(std::string_view(padded).substr(static_cast<size_t>(count)), data);
    }
}

TEST(PadWithRandomTest, BlockOfZeroIsRejected) {
    int count = 0;
    EXPECT_THROW(pad_with_random("data", count, 0), std::invalid_argument);
}

}  // namespace
}  // namespace qv::crypto
