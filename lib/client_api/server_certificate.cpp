/*
 * Accepts a server only when its key digest is not null and equals the built-in value, compared in
 * constant time by CRYPTO_memcmp.
 */
#include "client_api/server_certificate.hpp"

#include "client_api/service_values.hpp"

#include <openssl/crypto.h>

namespace qv::client_api {

bool ServerCertificate::validate(const unsigned char* digest) {
    const auto& expected = service::kCertificateKeyDigest;
    return digest != nullptr && CRYPTO_memcmp(digest, expected.data(), expected.size()) == 0;
}

}  // namespace qv::client_api
