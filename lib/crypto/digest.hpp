#pragma once
// SHA-256 digests and HMAC-SHA256.

#include "crypto/errors.hpp"

#include <array>
#include <string>
#include <vector>

namespace qv::crypto {

constexpr unsigned kSha256Size = 32;

// Throws qv::crypto::DigestError when the digest cannot be computed.
void digest_sha256(const unsigned char* data, unsigned int length,
                   std::array<unsigned char, kSha256Size>& out);
std::string sha256(const std::vector<unsigned char>& data);

// The 32-byte HMAC-SHA256 of `data` under `key`; throws qv::crypto::DigestError
// when it cannot be computed.
std::string hmac_sha256(const std::string& key, const std::string& data);

}  // namespace qv::crypto
