#include "client_api/providers/pki_provider.hpp"

#include "client_api/providers/pki_handler.hpp"
#include "client_api/providers/run_provider.hpp"
#include "core/encoding.hpp"
#include "core/scrambled_strings.hpp"
#include "crypto/aes.hpp"
#include "crypto/key_derivation.hpp"
#include "database/data_store_values.hpp"
#include "database/passphrase.hpp"
#include "support/freed_memory.hpp"
#include "support/peer_process.hpp"
#include "support/scratch_database.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cctype>
#include <memory>
#include <optional>

namespace qv::client_api {
namespace {

using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BignumPtr bignum(const std::string& big_endian) {
    return BignumPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(big_endian.data()),
                               static_cast<int>(big_endian.size()), nullptr),
                     BN_free);
}

// Whether `exponent` undoes the public exponent 65537 modulo `modulus`, that is,
// whether it is the private exponent of that key.
bool is_private_exponent(const std::string& exponent, const std::string& modulus) {
    const BignumPtr d = bignum(exponent);
    const BignumPtr n = bignum(modulus);
    const BignumPtr message = bignum("a message of the agent");
    BignumPtr e(BN_new(), BN_free);
    BignumPtr encrypted(BN_new(), BN_free);
    BignumPtr decrypted(BN_new(), BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    return BN_set_word(e.get(), 65537) == 1 &&
           BN_mod_exp(encrypted.get(), message.get(), e.get(), n.get(), context.get()) == 1 &&
           BN_mod_exp(decrypted.get(), encrypted.get(), d.get(), n.get(), context.get()) == 1 &&
           BN_cmp(decrypted.get(), message.get()) == 0;
}

std::string upper_hex(const std::string& bytes) {
    std::string text = hex_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string xor_strings(const std::string& left, const std::string& right) {
    std::string result(left);
    for (std::size_t i = 0; i < result.size(); ++i) {
        result[i] = static_cast<char>(result[i] ^ right.at(i));
    }
    return result;
}

class PkiProviderTest : public ::testing::Test {
protected:
    std::optional<std::string> stored(ScrambledString path) {
        return qv::database::GetValue(database.connection(), scrambled_string(path));
    }

    // The pad that the stored value holds, decrypted as only the service can:
    // with the key derived from the masked exponent it was sent.
    std::string stored_pad(const std::string& masked) {
        const std::string value = base64_decode(stored(ScrambledString::pki_pad_path).value());
        EXPECT_EQ((value.size() - 1) % 16, 0u);
        const int count = static_cast<unsigned char>(value.at(0));
        EXPECT_GE(count, 1);
        EXPECT_LE(count, 16);
        const auto key = qv::crypto::derive_key(masked);
        const qv::crypto::AesKey aes(0, reinterpret_cast<const unsigned char*>(key.data()));
        return aes.decrypt(value.substr(1), qv::database::kProgramIv.data(), 0)
            .substr(static_cast<std::size_t>(count));
    }

    qv::test::ScratchDatabase database;
    PkiProvider provider{database.connection()};
};

TEST_F(PkiProviderTest, IdleProviderAddsNothing) {
    EXPECT_EQ(provider.name(), "pki");
    EXPECT_TRUE(test::run_provider(provider).empty());
    EXPECT_FALSE(stored(ScrambledString::pki_pad_path));
    EXPECT_FALSE(stored(ScrambledString::pki_modulus_path));
}

TEST_F(PkiProviderTest, EnrolmentLeavesNoCopyOfTheExponentOrItsPadInFreedMemory) {
    provider.set_subject("CN=device one");
    qv::test::FreedMemory::start();
    const auto items = test::run_provider(provider);
    qv::test::FreedMemory::stop();

    ASSERT_EQ(items.size(), 1u);
    const std::string masked = base64_decode(items[0].properties.at(1).second);
    const std::string pad = stored_pad(masked);
    EXPECT_FALSE(qv::test::FreedMemory::holds_any_piece_of(pad));
    EXPECT_FALSE(qv::test::FreedMemory::holds_any_piece_of(xor_strings(masked, pad)));
    // What was sent is no secret, and the check sees it where it was freed.
    EXPECT_TRUE(qv::test::FreedMemory::holds_any_piece_of(masked));
}

TEST_F(PkiProviderTest, EnrolsOneKeyPerSubject) {
    qv::database::StoreValue(database.connection(),
                             scrambled_string(ScrambledString::pki_deleted_path_1), "old");
    qv::database::StoreValue(database.connection(),
                             scrambled_string(ScrambledString::pki_deleted_path_2), "old");
    PkiHandler handler(database.connection());
    provider.take_digits(handler.digits());
    provider.set_subject("CN=device one; O=Tevrin");
    handler.wipe_digits();

    const auto items = test::run_provider(provider);

    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "pki");
    ASSERT_EQ(items[0].properties.size(), 2u);
    EXPECT_EQ(items[0].properties[0].first, scrambled_string(ScrambledString::pki_request_key));
    EXPECT_EQ(items[0].properties[1].first, scrambled_string(ScrambledString::pki_exponent_key));

    const std::string request = items[0].properties[0].second;
    const auto verified = qv::test::run_peer(
        {"openssl", "req", "-verify", "-noout", "-subject", "-modulus"}, request);
    ASSERT_EQ(verified.exit_code, 0) << verified.output;
    EXPECT_NE(verified.output.find("subject=CN = device one, O = Tevrin"), std::string::npos)
        << verified.output;

    // What stays behind and what was sent together give back the private
    // exponent of the key in the request, and neither holds it alone.
    const std::string modulus = base64_decode(stored(ScrambledString::pki_modulus_path).value());
    EXPECT_NE(verified.output.find("Modulus=" + upper_hex(modulus)), std::string::npos)
        << verified.output;
    const std::string masked = base64_decode(items[0].properties[1].second);
    const std::string pad = stored_pad(masked);
    ASSERT_EQ(pad.size(), masked.size());
    EXPECT_TRUE(is_private_exponent(xor_strings(masked, pad), modulus));
    EXPECT_FALSE(is_private_exponent(masked, modulus));

    EXPECT_FALSE(stored(ScrambledString::pki_deleted_path_1));
    EXPECT_FALSE(stored(ScrambledString::pki_deleted_path_2));

    // Enrolled: the next collections add nothing and keep the stored material.
    const auto pad_value = stored(ScrambledString::pki_pad_path);
    EXPECT_TRUE(test::run_provider(provider).empty());
    EXPECT_EQ(stored(ScrambledString::pki_pad_path), pad_value);
}

TEST_F(PkiProviderTest, FailedEnrolmentKeepsTheEarlierOneAndStaysPending) {
    provider.set_subject("CN=first");
    ASSERT_EQ(test::run_provider(provider).size(), 1u);
    const auto pad = stored(ScrambledString::pki_pad_path);
    const auto modulus = stored(ScrambledString::pki_modulus_path);
    qv::database::StoreValue(database.connection(),
                             scrambled_string(ScrambledString::pki_deleted_path_1), "issued");

    // A subject no request can be made from must not cost the earlier enrolment.
    provider.set_subject("{\"commonName\": }");
    EXPECT_ANY_THROW(test::run_provider(provider));
    EXPECT_EQ(stored(ScrambledString::pki_pad_path), pad);
    EXPECT_EQ(stored(ScrambledString::pki_modulus_path), modulus);
    EXPECT_EQ(stored(ScrambledString::pki_deleted_path_1), std::string("issued"));
    EXPECT_ANY_THROW(test::run_provider(provider));

    provider.set_subject(R"({"commonName": "second"})");
    EXPECT_EQ(test::run_provider(provider).size(), 1u);
    EXPECT_NE(stored(ScrambledString::pki_modulus_path), modulus);
}

}  // namespace
}  // namespace qv::client_api
