#include "crypto/protected_digits.hpp"

#include "crypto/aes.hpp"
#include "crypto/bytes.hpp"
#include "crypto/random.hpp"

namespace qv::crypto {
namespace {

constexpr size_t kBlockSize = 32;
constexpr size_t kKeyHalfSize = 16;
constexpr size_t kIvSize = 16;

std::vector<unsigned char> random_bytes(size_t size) {
    std::vector<unsigned char> bytes(size);
    random_fill(bytes.data(), static_cast<int>(size));
    return bytes;
}

}  // namespace

ProtectedDigits::ProtectedDigits()
    : key_half_a_(random_bytes(kKeyHalfSize)),
      key_half_b_(random_bytes(kKeyHalfSize)),
      iv_(random_bytes(kIvSize)),
      block_(random_bytes(kBlockSize)) {}

std::string ProtectedDigits::reveal() const {
    const std::vector<unsigned char> key_bytes = xor_bytes(key_half_a_, key_half_b_);
    const AesKey key(0, key_bytes.data());
    const std::string plain =
        key.decrypt(block_.data(), static_cast<int>(block_.size()), iv_.data(), 0);
    std::string digits;
    digits.reserve(count_);
    for (unsigned int i = 0; i < count_; ++i) {
        const auto packed = static_cast<unsigned char>(plain[i / 2]);
        const unsigned char nibble = (i % 2 == 0) ? (packed >> 4) : (packed & 0x0F);
        digits.push_back(static_cast<char>(nibble | 0x30));
    }
    return digits;
}

void ProtectedDigits::wipe() {
    block_ = random_bytes(kBlockSize);
    count_ = 0;
}

}  // namespace qv::crypto
