/*
 * Checks the SHA-256 and HMAC-SHA256 helpers against fixed lowercase hex results. Each case runs
 * through both SHA-256 interfaces: sha256 takes a byte vector, and digest_sha256 writes into a
 * fixed-size array from a pointer and a length. The HMAC cases cover short keys, keys longer than
 * a block, and empty keys and data.
 */
#include "crypto/digest.hpp"

#include <gtest/gtest.h>
#include <boost/algorithm/hex.hpp>

namespace qv::crypto {
namespace {

std::string hex(const std::string& bytes) {
    // hex_lower gives two lowercase characters per byte, so a 32-byte digest becomes 64 characters
    // in the same form as the expected literals.
    return boost::algorithm::hex_lower(bytes);
}

std::vector<unsigned char> bytes_of(const std::string& text) {
    // Each char is copied as an unsigned char, so a byte above 0x7f keeps its bit pattern.
    return std::vector<unsigned char>(text.begin(), text.end());
}

TEST(Sha256Test, KnownVectors) {
    const struct {
        std::string data;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Only the first 20 characters are traced, so a failure in the million-byte case does not
        // flood the log.
        SCOPED_TRACE(c.data.substr(0, 20));
        EXPECT_EQ(hex(sha256(bytes_of(c.data))), c.digest);

        std::array<unsigned char, kSha256Size> out;
        // The length is narrowed to unsigned int, which holds the largest input here (1,000,000
        // bytes).
        digest_sha256(reinterpret_cast<const unsigned char*>(c.data.data()),
                      static_cast<unsigned int>(c.data.size()), out);
        EXPECT_EQ(hex(std::string(out.begin(), out.end())), c.digest);
    }
}

// RFC 4231 test cases 1 to 4, 6 and 7 (case 5 checks a truncated output).
TEST(HmacSha256Test, Rfc4231Vectors) {
    std::string key_1_to_25;
    // Builds a key of the byte values 1 through 25, one byte each.
    for (char byte = 1; byte <= 25; ++byte) {
        key_1_to_25.push_back(byte);
    }
    const struct {
        std::string key;
        std::string data;
        const char* mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key_1_to_25, std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        // Traced by the expected MAC because several keys and messages are unprintable bytes.
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac);
    }
}

TEST(HmacSha256Test, EmptyKeyAndDataAreValid) {
    // Values from an independent HMAC implementation.
    EXPECT_EQ(hex(hmac_sha256("", "a")),
              "9615a95d4a336118c435b9cd54c5e8644ab956b573aa2926274a1280b6674713");
    // Even with both inputs empty, a full 32-byte MAC is expected and no error.
    EXPECT_EQ(hex(hmac_sha256("", "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace qv::crypto
