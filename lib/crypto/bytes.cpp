/*
 * XORs two equal-length secure byte vectors into a new one, e.g. 0x0F ^ 0xF0 gives 0xFF; unequal
 * lengths are refused before anything is allocated.
 */
#include "crypto/bytes.hpp"

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace qv::crypto {

SecureBytes xor_bytes(const SecureBytes& left, const SecureBytes& right) {
    if (left.size() != right.size()) {
        BOOST_THROW_EXCEPTION(std::invalid_argument("xor_bytes: lengths differ"));
    }
    SecureBytes result(left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        result[i] = left[i] ^ right[i];
    }
    return result;
}

}  // namespace qv::crypto
