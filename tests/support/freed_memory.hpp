#pragma once
// What the program's C++ allocations held when they were freed, for tests that
// prove no copy of a secret is left behind in freed memory.
//
// Including this header replaces the global operator new and delete of the test
// program: include it in one test file only, in a program of its own.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace qv::test {

class FreedMemory {
public:
    // Starts keeping the contents of every block freed from now on.
    static void start() {
        clear();
        recording_ = true;
    }
    static void stop() { recording_ = false; }

    // Whether a freed block held `needle` (the blocks are searched one by one).
    static bool contains(std::string_view needle) {
        const std::string_view kept(kept_, size_);
        return kept.find(needle) != std::string_view::npos;
    }

    // Whether any `window`-byte piece of `secret`, at every `window`-th offset,
    // was left in a freed block: a partial copy counts as much as a whole one.
    static bool holds_any_piece_of(std::string_view secret, std::size_t window = 12) {
        for (std::size_t at = 0; at + window <= secret.size(); at += window) {
            if (contains(secret.substr(at, window))) {
                return true;
            }
        }
        return false;
    }

    static void on_free(void* block, std::size_t size) {
        if (!recording_ || block == nullptr) {
            return;
        }
        // Blocks are kept apart by a separator a needle is unlikely to span.
        append("\n\x01\x02\x03\n", 5);
        append(static_cast<const char*>(block), size);
    }

private:
    // Grown with realloc, so that keeping a block never allocates through the
    // operators it watches.
    static void append(const char* data, std::size_t size) {
        if (size_ + size > capacity_) {
            const std::size_t capacity = (size_ + size) * 2;
            char* grown = static_cast<char*>(std::realloc(kept_, capacity));
            if (grown == nullptr) {
                return;
            }
            kept_ = grown;
            capacity_ = capacity;
        }
        std::memcpy(kept_ + size_, data, size);
        size_ += size;
    }

    static void clear() { size_ = 0; }

    static inline std::atomic<bool> recording_{false};
    static inline char* kept_ = nullptr;
    static inline std::size_t size_ = 0;
    static inline std::size_t capacity_ = 0;
};

}  // namespace qv::test

// The replacements allocate with malloc and hand every block to FreedMemory before
// it goes back.
void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* block) noexcept {
    if (block != nullptr) {
        qv::test::FreedMemory::on_free(block, ::malloc_usable_size(block));
        std::free(block);
    }
}
void operator delete[](void* block) noexcept {
    operator delete(block);
}
void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    operator delete(block);
}
