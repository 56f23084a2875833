/*
 * Thin wrappers over OpenSSL's one-shot digest and MAC calls; each throws DigestError carrying the
 * queued OpenSSL reasons when it fails.
 */
#include "crypto/digest.hpp"

#include "core/exception.hpp"
#include "crypto/errors.hpp"

#include <openssl/evp.h>

namespace qv::crypto {

void digest_sha256(const unsigned char* data, unsigned int length,
                   std::array<unsigned char, kSha256Size>& out) {
    // The array type guarantees room for the 32 digest bytes, so the written length is not asked
    // for.
    if (EVP_Digest(data, length, out.data(), nullptr, EVP_sha256(), nullptr) != 1) {
        QV_THROW_WITH(DigestError, qv::FailedCall("EVP_Digest"), openssl_errors());
    }
}

// Returns the 32 raw digest bytes, not hex text.
std::string sha256(const std::vector<unsigned char>& data) {
    std::array<unsigned char, kSha256Size> digest;
    digest_sha256(data.data(), static_cast<unsigned int>(data.size()), digest);
    return std::string(digest.begin(), digest.end());
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
    // Sized to 32 up front so EVP_Q_mac writes straight into the result; checking mac_length
    // confirms that every byte was filled.
    std::string mac(kSha256Size, '\0');
    size_t mac_length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                  reinterpret_cast<unsigned char*>(mac.data()), mac.size(),
                  &mac_length) == nullptr ||
        mac_length != kSha256Size) {
        QV_THROW_WITH(DigestError, qv::FailedCall("EVP_Q_mac"), openssl_errors());
    }
    return mac;
}

}  // namespace qv::crypto
