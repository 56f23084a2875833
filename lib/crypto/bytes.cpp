#include "crypto/bytes.hpp"

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace qv::crypto {

std::vector<unsigned char> xor_bytes(const std::vector<unsigned char>& left,
                                     const std::vector<unsigned char>& right) {
    if (left.size() != right.size()) {
        BOOST_THROW_EXCEPTION(std::invalid_argument("xor_bytes: lengths differ"));
    }
    std::vector<unsigned char> result(left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        result[i] = left[i] ^ right[i];
    }
    return result;
}

}  // namespace qv::crypto
