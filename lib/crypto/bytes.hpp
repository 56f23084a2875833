#pragma once

#include "crypto/secure_memory.hpp"

namespace qv::crypto {

// The byte-wise XOR of two vectors of the same length; different lengths throw
// std::invalid_argument. Its use is joining the halves of a key.
SecureBytes xor_bytes(const SecureBytes& left, const SecureBytes& right);

}  // namespace qv::crypto
