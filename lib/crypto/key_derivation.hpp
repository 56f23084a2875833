#pragma once

#include "crypto/errors.hpp"
#include "crypto/secure_memory.hpp"

#include <string_view>

namespace qv::crypto {

// A 16-byte key from `text` (PBKDF2-HMAC-SHA1 with the system's fixed salt and 3
// iterations). Keys stored by earlier runs depend on the exact output. Throws
// qv::CertificateException when the derivation fails.
SecureString derive_key(std::string_view text);

}  // namespace qv::crypto
