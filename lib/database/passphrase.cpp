/*
 * Recovers the database passphrase at run time: a constant table of words is unpacked into
 * ciphertext bytes and decrypted with a fixed key and the shared program IV. The result goes
 * straight into a SecureString, and the ciphertext buffer is wiped once decryption is done.
 */
#include "database/passphrase.hpp"

#include "crypto/aes.hpp"

#include <openssl/crypto.h>

#include <cstdint>

namespace qv::database {

const std::array<unsigned char, 16> kProgramIv = {0x0c, 0x4f, 0xd7, 0x51, 0xa2, 0x5f, 0xeb, 0x53,
                                                  0x5c, 0x79, 0x6d, 0xc9, 0xbb, 0x29, 0xc4, 0x5f};

namespace {

const std::array<unsigned char, 16> kPassphraseKey = {
    0x1c, 0xa4, 0xfc, 0x33, 0x35, 0x44, 0x2d, 0x48, 0xab, 0x3d, 0x03, 0xfb, 0x60, 0x4a, 0xa0, 0xeb};

}  // namespace

qv::crypto::SecureString build_passphrase() {
    // The ciphertext, four bytes to a number, most significant first.
    const std::uint32_t words[12] = {0xd637f331, 0xd61622e2, 0x570a58b8, 0x0ad455ff,
                                     0x55861a27, 0x6f1f947a, 0xcd2df243, 0xecd06602,
                                     0x18442309, 0xe379b5c1, 0xf94ff17b, 0x7b93695d};
    unsigned char ciphertext[sizeof(words)];
    for (std::size_t i = 0; i < std::size(words); ++i) {
        for (std::size_t b = 0; b < 4; ++b) {
            // Byte b of a word is taken from bit 24 - 8b down, so b = 0 gives the top byte:
            // 0x12345678 yields 12 34 56 78.
            ciphertext[i * 4 + b] = static_cast<unsigned char>(words[i] >> (24 - 8 * b));
        }
    }
    const qv::crypto::AesKey key(0, kPassphraseKey.data());
    qv::crypto::SecureString passphrase =
        key.decrypt_secret(ciphertext, static_cast<int>(sizeof(ciphertext)), kProgramIv.data(), 1);
    // OPENSSL_cleanse is a wipe the compiler may not drop, so the rebuilt ciphertext does not stay
    // on the stack after return.
    OPENSSL_cleanse(ciphertext, sizeof(ciphertext));
    return passphrase;
}

}  // namespace qv::database
