#pragma once
// The database passphrase is never stored whole: it is decrypted from a constant
// when the connection is opened.

#include "crypto/secure_memory.hpp"

#include <array>

namespace qv::database {

// The fixed IV of the values the program keeps encrypted: the passphrase here,
// and the pad that the PKI provider stores.
extern const std::array<unsigned char, 16> kProgramIv;

// The passphrase as text (printable, no quote, 32 to 47 characters), in memory
// that is wiped when it is freed.
qv::crypto::SecureString build_passphrase();

}  // namespace qv::database
