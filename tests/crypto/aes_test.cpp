/*
 * Tests AesKey and AesOutputStream against the openssl command-line tool, using a fixed 32-byte
 * key and an IV of bytes 0 to 15. A selector of 0 or 1 picks a 16- or 32-byte key from the same
 * bytes, and encrypt and decrypt take a padding flag under which only 1 pads. The tests check that
 * output matches `openssl enc` in both directions at lengths around the block size, and that
 * padded output grows to the next whole block. They also check that failures arrive as
 * CertificateException naming EVP_DecryptFinal_ex, that decryption leaves no plaintext in freed
 * memory, and that the stream's output does not depend on how the input is split.
 */
#include "crypto/aes.hpp"

#include "crypto/openssl_tool.hpp"
#include "crypto/random.hpp"
#include "support/error_message.hpp"
#include "support/freed_memory.hpp"

#include <gtest/gtest.h>
#include <boost/algorithm/hex.hpp>

#include <sstream>
#include <stdexcept>

namespace qv::crypto {
namespace {

using qv::test::message_of;
using test_support::OpensslTool;

const unsigned char kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const unsigned char kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string hex(const unsigned char* bytes, size_t length) {
    // Lowercase hex, as passed to openssl's -K and -iv options.
    return boost::algorithm::hex_lower(std::string(reinterpret_cast<const char*>(bytes), length));
}

// The message of the CertificateException that `action` throws.
template <class Action>
std::string certificate_failure(Action action) {
    try {
        action();
    } catch (const qv::CertificateException& error) {
        return message_of(error);
    }
    return "no exception";
}

TEST(AesKeyTest, SizeSelectorChoosesKeyLength) {
    // Selector 0 uses the first 16 bytes of kKey, matching the truncated hex passed to openssl
    // below.
    EXPECT_EQ(AesKey(0, kKey).size(), 16);
    EXPECT_EQ(AesKey(1, kKey).size(), 32);
    // Any selector except 0 and 1 is rejected, including 16 and 32, which are byte lengths rather
    // than selectors.
    for (int selector : {-1, 2, 16, 32}) {
        SCOPED_TRACE(selector);
        try {
            AesKey key(selector, kKey);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Bad AES key size.");
        }
    }
}

struct CipherCase {
    int selector;
    const char* openssl_cipher;
    int padding;
    int length;
};

// Every combination of key size and padding, at lengths around the block size.
std::vector<CipherCase> cipher_cases() {
    std::vector<CipherCase> cases;
    for (auto [selector, cipher] : {std::pair{0, "aes-128-cbc"}, std::pair{1, "aes-256-cbc"}}) {
        for (int padding : {0, 1}) {
            for (int length : {0, 16, 48, 1024}) {
                cases.push_back({selector, cipher, padding, length});
            }
            if (padding == 1) {
                for (int length : {1, 15, 17, 1000}) {
                    cases.push_back({selector, cipher, padding, length});
                }
            }
        }
    }
    return cases;
}

TEST(AesKeyTest, MatchesOpensslEncBothWays) {
    OpensslTool tool;
    for (const CipherCase& c : cipher_cases()) {
        SCOPED_TRACE(std::string(c.openssl_cipher) + " padding " + std::to_string(c.padding) +
                     " length " + std::to_string(c.length));
        const AesKey key(c.selector, kKey);
        const std::string plain = random_string(c.length);
        tool.write("plain", plain);
        // Without padding, -nopad makes openssl match; the key hex is cut to key.size(), so a
        // 128-bit key uses the first 16 bytes.
        tool.check(std::string("enc -") + c.openssl_cipher + " -K " +
                   hex(kKey, static_cast<size_t>(key.size())) + " -iv " + hex(kIv, 16) +
                   (c.padding == 1 ? "" : " -nopad") + " -in plain -out cipher");
        const std::string expected = tool.read("cipher");

        const std::string encrypted = key.encrypt(plain, kIv, c.padding);
        EXPECT_EQ(encrypted, expected);
        // openssl's output is also decrypted, so each direction is checked against the other tool.
        EXPECT_EQ(key.decrypt(expected, kIv, c.padding), plain);
    }
}

TEST(AesKeyTest, PaddingGrowsToNextWholeBlock) {
    const AesKey key(1, kKey);
    const struct {
        int length;
        int padding;
        size_t encrypted_length;
    } cases[] = {
        {0, 1, 16}, {0, 0, 0}, {31, 1, 32}, {32, 1, 48}, {32, 0, 32}, {32, 2, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, padding " + std::to_string(c.padding));
        const std::string plain(static_cast<std::size_t>(c.length), 'x');
        const std::string encrypted = key.encrypt(plain, kIv, c.padding);
        EXPECT_EQ(encrypted.size(), c.encrypted_length);
        EXPECT_EQ(key.decrypt(encrypted, kIv, c.padding), plain);
    }
}

TEST(AesKeyTest, PaddingOtherThanOneMeansNone) {
    const AesKey key(0, kKey);
    const std::string plain(32, 'p');
    EXPECT_EQ(key.encrypt(plain, kIv, 2), key.encrypt(plain, kIv, 0));
    const std::string padded = key.encrypt(plain, kIv, 1);
    // Without padding the padding block comes back as data instead of being stripped.
    EXPECT_EQ(key.decrypt(padded, kIv, 2).substr(0, 32), plain);
    EXPECT_EQ(key.decrypt(padded, kIv, 2).size(), 48u);
}

TEST(AesKeyTest, FailuresShowAtTheFinalBlock) {
    const AesKey key(1, kKey);
    unsigned char other_bytes[32];
    std::copy(std::begin(kKey), std::end(kKey), other_bytes);
    // Flipping one bit of the first byte gives a different key of the same size.
    other_bytes[0] ^= 0x01;
    const AesKey other_key(1, other_bytes);
    // Checked once for this fixed input: under the other key the last block
    // does not end in valid padding.
    const std::string encrypted = key.encrypt("a secret of some length", kIv, 1);

    EXPECT_EQ(certificate_failure([&] { other_key.decrypt(encrypted, kIv, 1); }),
              "EVP_DecryptFinal_ex");
    // 20 bytes is not a whole number of 16-byte blocks, so the unpadded call fails at the final
    // step.
    EXPECT_EQ(certificate_failure([&] { key.decrypt(std::string(20, 'x'), kIv, 0); }),
              "EVP_DecryptFinal_ex");
    EXPECT_EQ(certificate_failure([&] { key.encrypt(std::string(20, 'x'), kIv, 0); }),
              "EVP_DecryptFinal_ex");
    // Only the first block is kept. It decrypts to "a secret of some", whose last byte 'e' is not
    // a valid padding length, so the padded decryption fails.
    EXPECT_EQ(certificate_failure([&] { key.decrypt(encrypted.substr(0, 16), kIv, 1); }),
              "EVP_DecryptFinal_ex");
}

TEST(AesKeyTest, DecryptionLeavesNoCopyOfThePlainTextInFreedMemory) {
    // Long enough that a buffer growing while it is written would move at least once.
    std::string secret;
    // The string grows by appending, to just over 3000 bytes.
    for (int i = 0; secret.size() < 3000; ++i) {
        secret += "secret piece " + std::to_string(i) + "; ";
    }
    const AesKey key(1, kKey);
    const std::string encrypted = key.encrypt(secret, kIv, 1);

    qv::test::FreedMemory::start();
    const std::string plain = key.decrypt(encrypted, kIv, 1);
    {
        const SecureString kept =
            key.decrypt_secret(reinterpret_cast<const unsigned char*>(encrypted.data()),
                               static_cast<int>(encrypted.size()), kIv, 1);
        EXPECT_EQ(std::string_view(kept), secret);
    }
    qv::test::FreedMemory::stop();
    EXPECT_EQ(plain, secret);
    EXPECT_FALSE(qv::test::FreedMemory::holds_any_piece_of(secret));
}

TEST(AesOutputStreamTest, OutputDoesNotDependOnHowTheInputIsWritten) {
    const AesKey key(0, kKey);
    const std::string plain = random_string(100);
    const std::string expected = key.encrypt(plain, kIv, 1);

    // Steps smaller than, equal to and larger than the 16-byte block. Flushing after each piece
    // means output is produced while the input still arrives.
    for (size_t step : {1u, 7u, 16u, 33u}) {
        SCOPED_TRACE(step);
        std::ostringstream sink;
        AesOutputStream stream(sink, key, kIv, 1, true);
        for (size_t offset = 0; offset < plain.size(); offset += step) {
            stream.write(plain.data() + offset,
                         static_cast<std::streamsize>(std::min(step, plain.size() - offset)));
            stream.flush();
        }
        stream.close();
        EXPECT_EQ(sink.str(), expected);
    }
}

TEST(AesOutputStreamTest, DecryptsIntoTheSinkAndClosesOnce) {
    const AesKey key(1, kKey);
    // 33 bytes, so the ciphertext is 48 bytes, including part of a final block and its padding.
    const std::string plain = "fifteen bytes..and then some more";
    const std::string encrypted = key.encrypt(plain, kIv, 1);

    std::ostringstream sink;
    // Passing 0 where the first stream passed 1 makes this stream decrypt; the sink receiving
    // exactly the plaintext shows the padding is stripped.
    AesOutputStream stream(sink, key, kIv, 0, true);
    stream << encrypted;
    stream.close();
    // The second close writes nothing more, so the sink holds the plaintext only once.
    stream.close();
    EXPECT_EQ(sink.str(), plain);
}

}  // namespace
}  // namespace qv::crypto
