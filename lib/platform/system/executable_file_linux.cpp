#include "platform/system/executable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qv::platform {

std::filesystem::path current_executable_path() {
    // The link's target can be longer than any fixed buffer: grow until it fits.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
        if (length < 0) {
            throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

std::filesystem::path running_executable_file() {
    return "/proc/self/exe";
}

bool executable_in_use(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO put in the way cannot hold the caller.
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor >= 0) {
        ::close(descriptor);
        return false;
    }
    return errno == ETXTBSY;
}

}  // namespace qv::platform
