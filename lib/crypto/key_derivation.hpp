#pragma once

#include "crypto/errors.hpp"

#include <string>

namespace qv::crypto {

// A 16-byte key from `text` (PBKDF2-HMAC-SHA1 with the system's fixed salt and 3
// iterations). Keys stored by earlier runs depend on the exact output. Throws
// qv::CertificateException when the derivation fails.
std::string derive_key(const std::string& text);

}  // namespace qv::crypto
