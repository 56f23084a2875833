#pragma once

#include <vector>

namespace qv::crypto {

// The byte-wise XOR of two vectors of the same length; different lengths throw
// std::invalid_argument.
std::vector<unsigned char> xor_bytes(const std::vector<unsigned char>& left,
                                     const std::vector<unsigned char>& right);

}  // namespace qv::crypto
