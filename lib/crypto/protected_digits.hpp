#pragma once
// A string of decimal digits kept encrypted in memory under a key that exists only
// as two random halves.

#include "crypto/secure_memory.hpp"

namespace qv::crypto {

class ProtectedDigits {
public:
    // Random halves, IV and block; no digits.
    ProtectedDigits();

    // The digits held, as text.
    SecureString reveal() const;
    // Replaces the block with new random bytes and forgets the digits.
    void wipe();

private:
    SecureBytes key_half_a_;
    SecureBytes key_half_b_;
    SecureBytes iv_;
    SecureBytes block_;
    unsigned int count_ = 0;
};

}  // namespace qv::crypto
