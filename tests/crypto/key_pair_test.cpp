/*
 * Tests RsaKeyPair by handing its certificate requests to the openssl command line tool and by
 * redoing its key arithmetic with OpenSSL big numbers. One pair is made in SetUpTestSuite and
 * shared by every test in the suite. Subjects arrive either as JSON or as "KEY=value" text, and
 * the tool's printed subject shows which fields were kept. export_key gives the private exponent
 * and the modulus as big-endian bytes, and these are checked against the public key.
 */
#include "crypto/key_pair.hpp"

#include "crypto/openssl_ptr.hpp"
#include "crypto/openssl_tool.hpp"
#include "crypto/rsa.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <boost/algorithm/hex.hpp>

#include <memory>

namespace qv::crypto {
namespace {

using test_support::OpensslTool;

class RsaKeyPairTest : public ::testing::Test {
protected:
    // The pair lives for the whole suite, so every test reads the same modulus and exponent.
    static void SetUpTestSuite() { key_pair_ = std::make_unique<RsaKeyPair>(); }
    static void TearDownTestSuite() { key_pair_.reset(); }

    static std::unique_ptr<RsaKeyPair> key_pair_;
};

// Definition of the static member that SetUpTestSuite fills.
std::unique_ptr<RsaKeyPair> RsaKeyPairTest::key_pair_;

TEST_F(RsaKeyPairTest, OpensslVerifiesRequestAndReadsItsSubject) {
    // JSON and text subjects print in the tool's field order. Null values and unknown names such
    // as "surname" or "XX" are dropped. Text fields may be split by ';' or ',', empty fields are
    // skipped, and spaces around a field are trimmed. A value that itself contains '=' leaves the
    // subject empty.
    const struct {
        const char* subject;
        const char* expected;
    } cases[] = {
        {R"({"StreetAddress": "1 Main Street", "commonName": "device", "country": "NL",
             "organization": "Org", "organizationUnit": "Unit", "LocalityName": "Town",
             "StateOrProvinceName": "State"})",
         "subject=C = NL, CN = device, O = Org, OU = Unit, L = Town, ST = State, "
         "street = 1 Main Street"},
        {R"({"commonName": "Zoë", "organization": null, "surname": "ignored"})",
         "subject=CN = Zoë"},
        {"CN=a; O=b", "subject=CN = a, O = b"},
        {"CN=a, STREET=2 High Road;;O=b", "subject=CN = a, street = 2 High Road, O = b"},
        {" CN=a ; XX=unknown field; OU=c ", "subject=CN = a, OU = c"},
        {"CN=a=b", "subject="},
    };
    std::string modulus;
    SecureString private_exponent;
    ASSERT_TRUE(key_pair_->export_key(private_exponent, modulus));
    // boost's hex gives uppercase digits, and the tool's "Modulus=" line is compared in that form.
    const std::string expected_modulus = "Modulus=" + boost::algorithm::hex(modulus);

    OpensslTool tool;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        tool.write("request.pem", key_pair_->create_csr(c.subject));
        const test_support::ToolResult result = tool.run(
            "req -in request.pem -noout -verify -subject -modulus -nameopt oneline,-esc_msb");
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_NE(result.output.find("verify OK"), std::string::npos) << result.output;
        // The trailing newline makes this a whole-line match, so the empty "subject=" case cannot
        // match the start of a longer subject.
        EXPECT_NE(result.output.find(std::string(c.expected) + "\n"), std::string::npos)
            << result.output;
        // The request carries this pair's public key.
        EXPECT_NE(result.output.find(expected_modulus), std::string::npos);
    }
}

TEST_F(RsaKeyPairTest, BadSubjectsThrow) {
    // An empty subject is a certificate error, while malformed JSON and a non-string value are
    // parse errors.
    EXPECT_THROW(key_pair_->create_csr(""), qv::CertificateException);
    EXPECT_THROW(key_pair_->create_csr("{not json}"), qv::ParseException);
    EXPECT_THROW(key_pair_->create_csr(R"({"commonName": 5})"), qv::ParseException);
}

// BN_bin2bn reads the bytes as a big-endian number. With nullptr it allocates a new BIGNUM, which
// the returned BignumPtr then owns.
BignumPtr bignum(std::string_view big_endian) {
    return BignumPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(big_endian.data()),
                               static_cast<int>(big_endian.size()), nullptr));
}

TEST_F(RsaKeyPairTest, ExportedExponentUndoesThePublicKey) {
    SecureString private_exponent;
    std::string modulus;
    ASSERT_TRUE(key_pair_->export_key(private_exponent, modulus));
    // A 2048-bit modulus is exactly 256 bytes. The exponent may be shorter, and the nonzero first
    // bytes show neither value is padded with leading zeros.
    ASSERT_EQ(modulus.size(), 256u);
    ASSERT_LE(private_exponent.size(), 256u);
    EXPECT_NE(modulus.front(), '\0');
    EXPECT_NE(private_exponent.front(), '\0');

    // m^e mod n from the public key, then raised to d by hand, gives m back.
    const std::string message = "a message for the key pair";
    // With no padding, the short message is treated as message bytes followed by zeros up to 256.
    // That is why the result is compared with a zero-filled string.
    const std::string cipher = public_encrypt(message, "", key_pair_->key(), none);
    BignumPtr result(BN_new());
    OpensslPtr<BN_CTX, BN_CTX_free> context(BN_CTX_new());
    ASSERT_EQ(BN_mod_exp(result.get(), bignum(cipher).get(), bignum(private_exponent).get(),
                         bignum(modulus).get(), context.get()),
              1);
    std::string plain(256, '\0');
    // BN_bn2binpad writes big-endian and fills with zeros on the left up to 256 bytes.
    BN_bn2binpad(result.get(), reinterpret_cast<unsigned char*>(plain.data()), 256);
    EXPECT_EQ(plain, message + std::string(256 - message.size(), '\0'));
}

TEST_F(RsaKeyPairTest, EveryPairIsNewWithExponent65537) {
    SecureString first_d;
    std::string first_n;
    SecureString second_d;
    std::string second_n;
    ASSERT_TRUE(key_pair_->export_key(first_d, first_n));
    // A second, temporary pair must have a different modulus.
    ASSERT_TRUE(RsaKeyPair().export_key(second_d, second_n));
    EXPECT_NE(first_n, second_n);

    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key_pair_->key().get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    // EVP_PKEY_get_bn_param allocated the BIGNUM, and owner frees it.
    BignumPtr owner(exponent);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
}

}  // namespace
}  // namespace qv::crypto
