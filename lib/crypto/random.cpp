/*
 * Fills buffers with bytes from OpenSSL's RAND_bytes and turns any failure into
 * qv::CertificateException. random_string and pad_with_random both draw their bytes through
 * random_fill.
 */
#include "crypto/random.hpp"

#include "core/exception.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace qv::crypto {

void random_fill(unsigned char* buffer, int n) {
    if (RAND_bytes(buffer, n) != 1) {
        QV_THROW(qv::CertificateException, "RAND_bytes");
    }
}

std::string random_string(int n) {
    // A negative length throws the same exception as a generator failure, before any string is
    // sized.
    if (n < 0) {
        QV_THROW(qv::CertificateException, "RAND_bytes");
    }
    std::string bytes(static_cast<size_t>(n), '\0');
    random_fill(reinterpret_cast<unsigned char*>(bytes.data()), n);
    return bytes;
}

SecureString pad_with_random(std::string_view data, int& count, unsigned int block) {
    if (block == 0) {
        BOOST_THROW_EXCEPTION(std::invalid_argument("pad_with_random: block size 0"));
    }
    // The result lies between 1 and `block`. For example, 10 bytes with a block of 8 give 10 % 8 =
    // 2 and so 6 bytes of padding, 16 in all; 16 bytes give a full 8.
    const unsigned int padding = block - static_cast<unsigned int>(data.size() % block);
    SecureString result(padding, '\0');
    // Reserving first lets the data be appended without the string growing.
    result.reserve(padding + data.size());
    random_fill(reinterpret_cast<unsigned char*>(result.data()), static_cast<int>(padding));
    result += data;
    count = static_cast<int>(padding);
    return result;
}

}  // namespace qv::crypto
