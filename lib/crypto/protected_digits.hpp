#pragma once
// A string of decimal digits kept encrypted in memory under a key that exists only
// as two random halves.

#include <string>
#include <vector>

namespace qv::crypto {

class ProtectedDigits {
public:
    // Random halves, IV and block; no digits.
    ProtectedDigits();

    // The digits held, as text.
    std::string reveal() const;
    // Replaces the block with new random bytes and forgets the digits.
    void wipe();

private:
    std::vector<unsigned char> key_half_a_;
    std::vector<unsigned char> key_half_b_;
    std::vector<unsigned char> iv_;
    std::vector<unsigned char> block_;
    unsigned int count_ = 0;
};

}  // namespace qv::crypto
