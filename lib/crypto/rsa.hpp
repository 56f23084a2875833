#pragma once
// RSA public keys read from DER or PEM, and public-key encryption of data of any
// length in key-sized pieces.

#include "crypto/errors.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <boost/shared_ptr.hpp>

#include <string>

namespace qv::crypto {

enum padding_scheme {
    none = 0,  // raw RSA: each piece is filled up with zero bytes to the key size
    oaep = 1,  // OAEP with SHA-1 and MGF1-SHA1
};

// A read-only memory BIO over `text`, which must outlive it. Throws
// qv::CertificateException when none can be made.
boost::shared_ptr<BIO> MakeBio(const char* text);

// Reads a DER SubjectPublicKeyInfo holding an RSA key; anything else throws
// qv::CertificateException.
boost::shared_ptr<EVP_PKEY> DerReadRsaPublicKey(const unsigned char* der, int length);

// Reads an RSA private key from PEM (traditional or PKCS#8, no password). An
// unreadable key gives an empty pointer: callers report the failure themselves.
boost::shared_ptr<EVP_PKEY> PemReadRsaPrivateKey(const std::string& pem);

// Encrypts `data` under `key` in consecutive pieces (the key size for `none`, the
// key size - 42 for `oaep`) and returns one key-sized block per piece. `seed`
// feeds the random generator before OAEP. A piece that cannot be encrypted (for
// `none`: a value not below the modulus) throws qv::CertificateException.
std::string public_encrypt(const std::string& data, const std::string& seed,
                           const boost::shared_ptr<EVP_PKEY>& key, padding_scheme padding);

class RsaPublicKey {
public:
    // From a DER SubjectPublicKeyInfo.
    RsaPublicKey(const unsigned char* der, int length);

    std::string encrypt(const std::string& data, padding_scheme padding,
                        const std::string& seed) const;
    const boost::shared_ptr<EVP_PKEY>& key() const { return key_; }

private:
    boost::shared_ptr<EVP_PKEY> key_;
};

}  // namespace qv::crypto
