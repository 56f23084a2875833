#pragma once
// Bytes from OpenSSL's random generator. A generator that cannot deliver raises
// qv::CertificateException: no caller ever receives predictable bytes.

#include "crypto/errors.hpp"
#include "crypto/secure_memory.hpp"

#include <string>
#include <string_view>

namespace qv::crypto {

std::string random_string(int n);
void random_fill(unsigned char* buffer, int n);

// `count` random bytes (1 to `block`, never 0) followed by `data`, so that the
// result's length is a multiple of `block`; `count` receives the number.
// A `block` of 0 throws std::invalid_argument. The data is taken for a secret.
SecureString pad_with_random(std::string_view data, int& count, unsigned int block);

}  // namespace qv::crypto
