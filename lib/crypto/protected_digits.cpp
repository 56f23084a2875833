/*
 * Keeps digits packed two per byte in a 32-byte block encrypted with AES-128-CBC. The key is the
 * XOR of two random halves and is joined only inside reveal(), which decrypts without padding and
 * unpacks count_ digits.
 */
#include "crypto/protected_digits.hpp"

#include "crypto/aes.hpp"
#include "crypto/bytes.hpp"
#include "crypto/random.hpp"

#include <algorithm>

namespace qv::crypto {
namespace {

constexpr size_t kBlockSize = 32;
constexpr size_t kKeyHalfSize = 16;
constexpr size_t kIvSize = 16;

}  // namespace

ProtectedDigits::ProtectedDigits()
    : key_half_a_(random_secret<SecureBytes>(kKeyHalfSize)),
      key_half_b_(random_secret<SecureBytes>(kKeyHalfSize)),
      iv_(random_secret<SecureBytes>(kIvSize)),
      block_(random_secret<SecureBytes>(kBlockSize)) {}

SecureString ProtectedDigits::reveal() const {
    const SecureBytes key_bytes = xor_bytes(key_half_a_, key_half_b_);
    const AesKey key(0, key_bytes.data());
    const SecureString plain =
        key.decrypt_secret(block_.data(), static_cast<int>(block_.size()), iv_.data(), 0);
    SecureString digits;
    // Room beyond what a string keeps inside itself, where no wiping reaches.
    digits.reserve(std::max<std::size_t>(count_, 16));
    for (unsigned int i = 0; i < count_; ++i) {
        const auto packed = static_cast<unsigned char>(plain[i / 2]);
        // Even positions take the high nibble and odd positions the low one: byte 0x47 gives '4'
        // then '7', since OR-ing with 0x30 maps 0-9 to '0'-'9'.
        const unsigned char nibble = (i % 2 == 0) ? (packed >> 4) : (packed & 0x0F);
        digits.push_back(static_cast<char>(nibble | 0x30));
    }
    return digits;
}

void ProtectedDigits::wipe() {
    block_ = random_secret<SecureBytes>(kBlockSize);
    count_ = 0;
}

}  // namespace qv::crypto
