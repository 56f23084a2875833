#pragma once
// Accepts only the authentication service's own TLS key, whatever certificate
// chain carries it.

#include "web/client/web_client.hpp"

namespace qv::client_api {

class ServerCertificate : public web::CertificateValidator {
public:
    // `digest`: 32 bytes, the SHA-256 of the server's DER SubjectPublicKeyInfo.
    bool validate(const unsigned char* digest) override;
};

}  // namespace qv::client_api
