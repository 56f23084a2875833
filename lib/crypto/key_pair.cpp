/*
 * Owns one generated RSA key pair and reads its private exponent and modulus through OpenSSL's
 * named BIGNUM parameters, copying them into string types the caller chooses.
 */
#include "crypto/key_pair.hpp"

#include "core/exception.hpp"
#include "crypto/openssl_ptr.hpp"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

namespace qv::crypto {
namespace {

constexpr unsigned kKeyBits = 2048;

// The parameter as big-endian bytes without leading zeros; empty when the key
// does not have it or it is zero.
template <class Text>
Text big_endian_parameter(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        return {};
    }
    BignumPtr number(raw);
    // BN_num_bytes gives the minimal length, e.g. 256 bytes for a 2048-bit modulus, and 0 for
    // zero, which leaves the result empty.
    Text bytes(static_cast<size_t>(BN_num_bytes(number.get())), '\0');
    BN_bn2bin(number.get(), reinterpret_cast<unsigned char*>(bytes.data()));
    return bytes;
}

}  // namespace

RsaKeyPair::RsaKeyPair() : key_(EVP_RSA_gen(kKeyBits), EVP_PKEY_free) {
    if (!key_) {
        QV_THROW(qv::CertificateException, "EVP_RSA_gen");
    }
}

bool RsaKeyPair::export_key(SecureString& private_exponent, std::string& modulus) const {
    SecureString d = big_endian_parameter<SecureString>(key_.get(), OSSL_PKEY_PARAM_RSA_D);
    std::string n = big_endian_parameter<std::string>(key_.get(), OSSL_PKEY_PARAM_RSA_N);
    // Both values are read before either output is touched, so a failure leaves the caller's
    // strings as they were.
    if (d.empty() || n.empty()) {
        return false;
    }
    private_exponent = std::move(d);
    modulus = std::move(n);
    return true;
}

}  // namespace qv::crypto
