/*
 * Tests RsaPublicKey encryption and the DER and PEM key readers against keys that the openssl tool
 * makes once for the suite in its scratch folder. encrypt cuts the data into pieces of at most 214
 * bytes with OAEP or 256 without padding, and each piece becomes one 256-byte block. The test
 * hands each block back to the tool for decryption. Empty, junk, truncated and EC inputs must be
 * refused: the DER reader throws, while the PEM reader returns an empty pointer.
 */
#include "crypto/rsa.hpp"

#include "crypto/openssl_tool.hpp"
#include "support/error_message.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qv::crypto {
namespace {

using test_support::OpensslTool;

// One RSA key and one EC key made by the openssl tool, in the forms the tests read.
class RsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tool_ = std::make_unique<OpensslTool>();
        // -traditional writes the older RSA private key form, and the next line rewrites the same
        // key as PKCS#8, so the PEM reader meets both forms.
        tool_->check("genrsa -traditional -out traditional.pem 2048");
        tool_->check("pkey -in traditional.pem -out pkcs8.pem");
        tool_->check("rsa -in traditional.pem -pubout -outform DER -out public.der");
        // An EC key, made only so the readers can be shown to refuse it.
        tool_->check("ecparam -name prime256v1 -genkey -noout -out ec.pem");
        tool_->check("ec -in ec.pem -pubout -outform DER -out ec_public.der");
    }
    static void TearDownTestSuite() { tool_.reset(); }

    static std::string file(const std::string& name) { return tool_->read(name); }

    static RsaPublicKey public_key() {
        const std::string der = file("public.der");
        return RsaPublicKey(reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<int>(der.size()));
    }

    // What the openssl tool decrypts from one block with the private key.
    static std::string tool_decrypt(const std::string& block, const char* padding_mode) {
        // The same file names are overwritten on every call.
        tool_->write("block", block);
        tool_->check(std::string("pkeyutl -decrypt -inkey traditional.pem -in block -out plain") +
                     " -pkeyopt rsa_padding_mode:" + padding_mode);
        return tool_->read("plain");
    }

    static std::unique_ptr<OpensslTool> tool_;
};

std::unique_ptr<OpensslTool> RsaTest::tool_;

std::string text_of_length(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        // Letters cycle a to z, for example i = 27 gives 'b'.
        text.push_back(static_cast<char>('a' + i % 26));
    }
    return text;
}

TEST_F(RsaTest, EveryBlockDecryptsWithTheOpensslTool) {
    // OAEP pieces hold at most 214 bytes: 300 splits as 214 + 86, 214 fits one block, and 215
    // spills a single byte into a second block. Raw pieces hold 256. One case passes a non-empty
    // seed, and the tool must still decrypt with its default settings.
    const struct {
        padding_scheme padding;
        size_t length;
        const char* seed;
        std::vector<size_t> pieces;
    } cases[] = {
        {oaep, 300, "", {214, 86}}, {oaep, 214, "", {214}},     {oaep, 215, "seed bytes", {214, 1}},
        {none, 10, "", {10}},       {none, 300, "", {256, 44}},
    };
    const RsaPublicKey key = public_key();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.padding) + " " + std::to_string(c.length));
        // Plain text stays below any 2048-bit modulus even without padding.
        const std::string data = text_of_length(c.length);
        const std::string encrypted = key.encrypt(data, c.padding, c.seed);
        // Each piece yields exactly one 256-byte block.
        ASSERT_EQ(encrypted.size(), 256 * c.pieces.size());

        size_t offset = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const std::string piece = data.substr(offset, c.pieces[i]);
            offset += c.pieces[i];
            const std::string block = encrypted.substr(256 * i, 256);
            if (c.padding == oaep) {
                EXPECT_EQ(tool_decrypt(block, "oaep"), piece);
            } else {
                // Raw RSA fills a short piece up with zero bytes on its right.
                EXPECT_EQ(tool_decrypt(block, "none"),
                          piece + std::string(256 - piece.size(), '\0'));
            }
        }
    }
}

TEST_F(RsaTest, EmptyDataGivesNoBlocks) {
    const RsaPublicKey key = public_key();
    // Empty data yields no blocks at all rather than one block of padding.
    EXPECT_EQ(key.encrypt("", oaep, ""), "");
    EXPECT_EQ(key.encrypt("", none, ""), "");
}

TEST_F(RsaTest, RawBlockNotBelowTheModulusThrows) {
    // 256 bytes of 0xff are larger than any 2048-bit modulus, so raw encryption cannot proceed.
    EXPECT_THROW(public_key().encrypt(std::string(256, '\xff'), none, ""),
                 qv::CertificateException);
}

TEST_F(RsaTest, DerReaderRejectsAnythingButAnRsaPublicKey) {
    const std::string rsa = file("public.der");
    const struct {
        const char* name;
        std::string der;
    } cases[] = {
        {"empty", ""},
        {"junk", "not a key at all"},
        {"truncated", rsa.substr(0, rsa.size() / 2)},
        {"EC key", file("ec_public.der")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(DerReadRsaPublicKey(reinterpret_cast<const unsigned char*>(c.der.data()),
                                         static_cast<int>(c.der.size())),
                     qv::CertificateException);
    }
    // Only the message is checked here, since the loop above already required the throw. describes
    // looks for the failing OpenSSL call and OpenSSL's error text.
    try {
        DerReadRsaPublicKey(reinterpret_cast<const unsigned char*>("junk"), 4);
    } catch (const qv::CertificateException& error) {
        EXPECT_TRUE(qv::test::describes(error, {"d2i_PUBKEY", "error:"})) << "OpenSSL's reason";
    }
    // A well-formed RSA key gives a non-empty result.
    EXPECT_TRUE(DerReadRsaPublicKey(reinterpret_cast<const unsigned char*>(rsa.data()),
                                    static_cast<int>(rsa.size())));
}

TEST_F(RsaTest, PemReaderTakesBothPrivateKeyFormats) {
    const RsaPublicKey expected = public_key();
    for (const char* name : {"traditional.pem", "pkcs8.pem"}) {
        SCOPED_TRACE(name);
        const auto key = PemReadRsaPrivateKey(file(name));
        ASSERT_TRUE(key);
        // The private key read from PEM must equal the public key read from DER, which shows both
        // name the same key.
        EXPECT_EQ(EVP_PKEY_eq(key.get(), expected.key().get()), 1);
    }
}

TEST_F(RsaTest, UnreadablePrivateKeyGivesEmptyPointer) {
    const std::string pem = file("traditional.pem");
    for (const std::string& text :
         {std::string(), std::string("junk"), pem.substr(0, pem.size() / 2), file("ec.pem")}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PemReadRsaPrivateKey(text));
    }
}

}  // namespace
}  // namespace qv::crypto
