/*
 * Owns one descriptor and closes it on destruction or reset. Moves pass ownership on and leave the
 * source holding -1, so each descriptor is closed at most once.
 */
#pragma once
// An open file descriptor with one owner, closed when the owner goes.

#include <unistd.h>

#include <utility>

namespace qv::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : descriptor_(descriptor) {}
    UniqueFd(UniqueFd&& other) noexcept : descriptor_(other.release()) {}
    // The descriptor this object held is closed before it takes the other's.
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return descriptor_; }
    // Any negative value counts as holding nothing.
    explicit operator bool() const { return descriptor_ >= 0; }

    // Hands the descriptor back without closing it; closing it is now the caller's job.
    int release() { return std::exchange(descriptor_, -1); }
    void reset(int descriptor = -1) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = descriptor;
    }

private:
    int descriptor_ = -1;
};

}  // namespace qv::platform
