#pragma once
// A judge of the server a TLS connection reached, by the SHA-256 digest of its
// certificate's public key (the DER-encoded SubjectPublicKeyInfo).

namespace qv::web {

class CertificateValidator {
public:
    virtual ~CertificateValidator() = default;
    // `digest` points at 32 bytes; true when the server is acceptable.
    virtual bool validate(const unsigned char* digest) = 0;
};

}  // namespace qv::web
