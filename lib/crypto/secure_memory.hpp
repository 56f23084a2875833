#pragma once
// Containers for keys, passphrases and other secrets: their memory is wiped
// before it is given back, on every reallocation too, so no copy of a secret
// lingers in freed memory for a later allocation or a memory dump to find.
//
// A SecureString shorter than 16 bytes lives inside the object itself, where the
// allocator does not reach; the secrets of this program are longer, and whoever
// keeps a short one reserves room first.

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qv::crypto {

template <class T>
class CleansingAllocator {
public:
    using value_type = T;

    CleansingAllocator() = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* memory, std::size_t count) noexcept {
        OPENSSL_cleanse(memory, count * sizeof(T));
        std::allocator<T>().deallocate(memory, count);
    }

    template <class U>
    bool operator==(const CleansingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureString = std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>>;
using SecureBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

}  // namespace qv::crypto
