#pragma once
// Bytes from OpenSSL's random generator. A generator that cannot deliver raises
// qv::CertificateException: no caller ever receives predictable bytes.

#include "crypto/errors.hpp"
#include "crypto/secure_memory.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::crypto {

std::string random_string(int n);
void random_fill(unsigned char* buffer, int n);

// `size` random bytes in memory that is wiped when freed: a SecureString or
// SecureBytes, for keys and pads.
template <class Secret>
Secret random_secret(std::size_t size) {
    Secret bytes(size, 0);
    random_fill(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size));
    return bytes;
}

// `count` random bytes (1 to `block`, never 0) followed by `data`, so that the
// result's length is a multiple of `block`; `count` receives the number.
// A `block` of 0 throws std::invalid_argument. The data is taken for a secret.
SecureString pad_with_random(std::string_view data, int& count, unsigned int block);

}  // namespace qv::crypto
