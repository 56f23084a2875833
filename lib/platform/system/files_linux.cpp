#include "platform/system/files.hpp"

#include "platform/system/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace qv::platform {
namespace {

constexpr mode_t kPrivateFolderMode = S_IRWXU;
constexpr mode_t kPrivateFileMode = S_IRUSR | S_IWUSR;
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Drops the group and other bits of what `descriptor` refers to when this user
// owns it.
bool tighten(int descriptor, std::error_code& error) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        error = last_error();
        return false;
    }
    if (status.st_uid != ::geteuid() || (status.st_mode & kOthersBits) == 0) {
        return true;
    }
    if (::fchmod(descriptor, status.st_mode & ~kOthersBits & 07777) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

// The mode argument of open() applies only when the file is created, and the
// umask may only take bits away from it: 0600 stays 0600 or less. A link at the
// name is never followed (ELOOP): whatever it names would get the user's data
// written into it and its mode changed.
int open_private(const std::filesystem::path& file, int flags) {
    return ::open(file.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
}

// A stream that owns the descriptor from now on; null with `error` set (and
// the descriptor closed) when none can be made.
std::FILE* stream_of(UniqueFd descriptor, const char* mode, std::error_code& error) {
    std::FILE* stream = ::fdopen(descriptor.get(), mode);
    if (stream == nullptr) {
        error = last_error();
        return nullptr;
    }
    descriptor.release();
    return stream;
}

}  // namespace

bool create_private_directory(const std::filesystem::path& folder, std::error_code& error) {
    error.clear();
    if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        error = last_error();
        return false;
    }
    const UniqueFd existing(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (existing.get() < 0) {
        error = last_error();
        return false;
    }
    return tighten(existing.get(), error);
}

std::FILE* open_private_file_for_append(const std::filesystem::path& file, std::error_code& error) {
    error.clear();
    UniqueFd descriptor(open_private(file, O_WRONLY | O_APPEND));
    if (descriptor.get() < 0) {
        error = last_error();
        return nullptr;
    }
    // At the end from the start, so the position tells the size of what is there.
    if (!tighten(descriptor.get(), error) || ::lseek(descriptor.get(), 0, SEEK_END) < 0) {
        if (!error) {
            error = last_error();
        }
        return nullptr;
    }
    return stream_of(std::move(descriptor), "a", error);
}

bool create_private_file(const std::filesystem::path& file, std::error_code& error) {
    return static_cast<bool>(open_private_file(file, error));
}

UniqueFd open_private_file(const std::filesystem::path& file, std::error_code& error) {
    error.clear();
    UniqueFd descriptor(open_private(file, O_RDONLY));
    if (descriptor.get() < 0) {
        error = last_error();
        return {};
    }
    if (!tighten(descriptor.get(), error)) {
        return {};
    }
    return descriptor;
}

UniqueFd open_file_created_private(const std::filesystem::path& file, std::error_code& error) {
    error.clear();
    UniqueFd descriptor(open_private(file, O_RDONLY));
    if (descriptor.get() < 0) {
        error = last_error();
        return {};
    }
    return descriptor;
}

bool tighten_open_file(int descriptor, std::error_code& error) {
    error.clear();
    return tighten(descriptor, error);
}

bool tighten_private_file(const std::filesystem::path& file, std::error_code& error) {
    error.clear();
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = last_error();
        return false;
    }
    // Only a regular file: a link is not followed to whatever it names.
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & kOthersBits) == 0) {
        return true;
    }
    if (::chmod(file.c_str(), status.st_mode & ~kOthersBits & 07777) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

std::FILE* create_file_for_writing(const std::filesystem::path& file, unsigned permissions,
                                   std::error_code& error) {
    error.clear();
    UniqueFd descriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                               static_cast<mode_t>(permissions & 07777)));
    if (descriptor.get() < 0) {
        error = last_error();
        return nullptr;
    }
    return stream_of(std::move(descriptor), "wb", error);
}

bool create_directory(const std::filesystem::path& folder, unsigned permissions,
                      std::error_code& error) {
    error.clear();
    if (::mkdir(folder.c_str(), static_cast<mode_t>(permissions & 07777)) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

bool sync_directory(const std::filesystem::path& folder, std::error_code& error) {
    error.clear();
    const UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor || ::fsync(descriptor.get()) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

int lock_file(int descriptor, int operation) {
    int result = -1;
    do {
        result = ::flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

bool lock_file_within(int descriptor, std::chrono::milliseconds limit,
                      std::chrono::milliseconds poll) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (lock_file(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

std::int64_t stream_position(std::FILE* stream) {
    return static_cast<std::int64_t>(::ftello(stream));
}

}  // namespace qv::platform
