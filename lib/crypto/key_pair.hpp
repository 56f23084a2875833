#pragma once
// A fresh RSA key pair with its certificate request and raw key export.

#include "crypto/errors.hpp"
#include "crypto/secure_memory.hpp"

#include <openssl/evp.h>
#include <boost/shared_ptr.hpp>

#include <string>

namespace qv::crypto {

class RsaKeyPair {
public:
    // Generates a 2048-bit key with public exponent 65537; throws
    // qv::CertificateException when generation fails.
    RsaKeyPair();

    // The PEM text of a certificate request for this key, signed with it. The
    // subject is either a JSON object ({"commonName": ..., "country": ..., ...})
    // or a list "CN=a; O=b, OU=c". Throws qv::CertificateException for an empty
    // subject or a failed signature; JSON errors pass through.
    std::string create_csr(const std::string& subject) const;

    // Writes the private exponent d and the modulus n as big-endian bytes without
    // leading zeros; false, with nothing written, when either is unavailable.
    bool export_key(SecureString& private_exponent, std::string& modulus) const;

    const boost::shared_ptr<EVP_PKEY>& key() const { return key_; }

private:
    boost::shared_ptr<EVP_PKEY> key_;
};

}  // namespace qv::crypto
