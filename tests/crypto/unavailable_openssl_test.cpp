// When OpenSSL cannot deliver (no random generator, no algorithms), every helper
// must raise an error: none may hand out predictable or undefined bytes.

#include "crypto/aes.hpp"
#include "crypto/digest.hpp"
#include "crypto/errors.hpp"
#include "crypto/key_derivation.hpp"
#include "crypto/key_pair.hpp"
#include "crypto/protected_digits.hpp"
#include "crypto/random.hpp"
#include "support/error_message.hpp"

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <functional>

namespace qv::crypto {
namespace {

// Loading only the "null" provider before anything else touches OpenSSL keeps the
// default provider from loading: the library then has no algorithms and no random
// generator, as on a broken installation.
class NoAlgorithms : public ::testing::Environment {
public:
    void SetUp() override {
        provider_ = OSSL_PROVIDER_load(nullptr, "null");
        ASSERT_NE(provider_, nullptr);
    }
    void TearDown() override { OSSL_PROVIDER_unload(provider_); }

private:
    OSSL_PROVIDER* provider_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const kNoAlgorithms =
    ::testing::AddGlobalTestEnvironment(new NoAlgorithms);

const unsigned char kBytes[32] = {};

TEST(UnavailableOpensslTest, HelpersRaiseCertificateException) {
    unsigned char buffer[16];
    int count = 0;
    const struct {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"random_string", [] { random_string(16); }, "RAND_bytes"},
        {"random_fill", [&] { random_fill(buffer, sizeof buffer); }, "RAND_bytes"},
        {"pad_with_random", [&] { pad_with_random("data", count, 16); }, "RAND_bytes"},
        {"ProtectedDigits", [] { ProtectedDigits digits; }, "RAND_bytes"},
        {"derive_key", [] { derive_key("text"); }, "PKCS5_PBKDF2_HMAC_SHA1"},
        {"AesKey::encrypt", [] { AesKey(1, kBytes).encrypt("data", kBytes, 1); },
         "EVP_CipherInit_ex"},
        {"RsaKeyPair", [] { RsaKeyPair pair; }, "EVP_RSA_gen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const qv::CertificateException& error) {
            EXPECT_EQ(qv::test::message_of(error), c.message);
        }
    }
}

TEST(UnavailableOpensslTest, DigestsRaiseDigestError) {
    std::array<unsigned char, kSha256Size> out;
    EXPECT_THROW(digest_sha256(kBytes, sizeof kBytes, out), DigestError);
    EXPECT_THROW(sha256({1, 2, 3}), DigestError);
    EXPECT_THROW(hmac_sha256("key", "data"), DigestError);
}

}  // namespace
}  // namespace qv::crypto
