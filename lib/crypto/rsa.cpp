/*
 * Reads RSA public and private keys into shared EVP_PKEY pointers that free themselves, and
 * encrypts with the public key. public_encrypt checks the key, sets up one OpenSSL encryption
 * context with raw or OAEP padding, then encrypts the data piece by piece with that context,
 * appending one key-sized block per piece. RsaPublicKey holds a key read from DER and passes its
 * own calls on to public_encrypt.
 */
#include "crypto/rsa.hpp"

#include "core/encoding.hpp"
#include "core/exception.hpp"
#include "crypto/openssl_ptr.hpp"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <vector>

namespace qv::crypto {
namespace {

// OAEP with SHA-1 spends 2 * 20 + 2 bytes of every block on its own structure.
constexpr int kOaepOverhead = 42;

// The wrapped key is freed with EVP_PKEY_free once the last shared owner lets go of it.
boost::shared_ptr<EVP_PKEY> own_key(EVP_PKEY* key) {
    return boost::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// A null key counts as not RSA, so a failed parse and a key of another type fail the same check.
bool is_rsa(const EVP_PKEY* key) {
    return key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1;
}

}  // namespace

boost::shared_ptr<BIO> MakeBio(const char* text) {
    // A length of -1 makes the BIO run up to the terminating NUL of `text`.
    BIO* bio = BIO_new_mem_buf(text, -1);
    if (bio == nullptr) {
        QV_THROW_WITH(qv::CertificateException, qv::FailedCall("BIO_new_mem_buf"),
                      openssl_errors());
    }
    return boost::shared_ptr<BIO>(bio, BIO_free);
}

boost::shared_ptr<EVP_PKEY> DerReadRsaPublicKey(const unsigned char* der, int length) {
    // d2i_PUBKEY advances the pointer it is given, so it gets a copy and `der` stays unchanged.
    const unsigned char* cursor = der;
    auto key = own_key(d2i_PUBKEY(nullptr, &cursor, length));
    if (!is_rsa(key.get())) {
        // A key that parsed but is not RSA gets its own text; a failed parse reports OpenSSL's
        // error queue.
        QV_THROW_WITH(qv::CertificateException, qv::FailedCall("d2i_PUBKEY"),
                      key ? qv::ErrorText("not an RSA key") : openssl_errors());
    }
    return key;
}

boost::shared_ptr<EVP_PKEY> PemReadRsaPrivateKey(const std::string& pem) {
    auto bio = MakeBio(pem.c_str());
    // No password callback is given, so a key that needs a password does not read.
    auto key = own_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!is_rsa(key.get())) {
        return {};
    }
    return key;
}

std::string public_encrypt(const std::string& data, const std::string& seed,
                           const boost::shared_ptr<EVP_PKEY>& key, padding_scheme padding) {
    if (!is_rsa(key.get())) {
        QV_THROW_WITH(qv::CertificateException, qv::FailedCall("public_encrypt"),
                      qv::ErrorText("no RSA key"));
    }
    const int block_size = EVP_PKEY_get_size(key.get());
    const bool use_oaep = padding == oaep;
    // With a 2048-bit key the block is 256 bytes, so an OAEP piece is 214 bytes. A 500-byte input
    // is split into 214, 214 and 72 bytes and gives 768 bytes of output.
    const int piece_length = use_oaep ? block_size - kOaepOverhead : block_size;
    // Raw RSA uses no random bytes, so the seed matters only for OAEP.
    if (use_oaep && !seed.empty()) {
        RAND_seed(seed.data(), static_cast<int>(seed.size()));
    }

    KeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(),
                                     use_oaep ? RSA_PKCS1_OAEP_PADDING : RSA_NO_PADDING) != 1) {
        QV_THROW_WITH(qv::CertificateException, qv::FailedCall("EVP_PKEY_encrypt_init"),
                      openssl_errors());
    }

    std::string result;
    std::vector<unsigned char> input(static_cast<std::size_t>(block_size));
    std::vector<unsigned char> output(static_cast<std::size_t>(block_size));
    for (const std::string& piece : split_into_chunks(data, static_cast<unsigned>(piece_length))) {
        // Zeroing every round keeps a short last piece from carrying bytes left over from the
        // piece before it.
        std::fill(input.begin(), input.end(), 0);
        std::copy(piece.begin(), piece.end(), input.begin());
        // Raw RSA always encrypts a whole block: a short last piece is filled up
        // with zero bytes on its right.
        const size_t input_length = use_oaep ? piece.size() : input.size();
        // EVP_PKEY_encrypt writes the real length back into this value, so it is reset to the
        // buffer size on every round.
        size_t output_length = output.size();
        if (EVP_PKEY_encrypt(context.get(), output.data(), &output_length, input.data(),
                             input_length) != 1) {
            QV_THROW_WITH(qv::CertificateException, qv::FailedCall("EVP_PKEY_encrypt"),
                          openssl_errors());
        }
        result.append(reinterpret_cast<const char*>(output.data()), output_length);
    }
    return result;
}

// DerReadRsaPublicKey throws on anything that is not RSA, so a constructed object always holds an
// RSA key.
RsaPublicKey::RsaPublicKey(const unsigned char* der, int length)
    : key_(DerReadRsaPublicKey(der, length)) {}

std::string RsaPublicKey::encrypt(const std::string& data, padding_scheme padding,
                                  const std::string& seed) const {
    // public_encrypt takes the seed before the key.
    return public_encrypt(data, seed, key_, padding);
}

}  // namespace qv::crypto
