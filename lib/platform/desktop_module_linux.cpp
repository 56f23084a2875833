/*
 * Loads a desktop back end from a shared library held in memory. The bytes are copied into an
 * anonymous memory file, dlopen maps that file through its /proc/self/fd path, and the named
 * factory symbol is called with the application name to make the Desktop. Each failure returns
 * null and leaves a reason in `error`.
 */
#include "platform/desktop_module.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::platform {
namespace {

// The loader needs a file: an anonymous one in memory, gone with its last user.
int memory_file(std::span<const unsigned char> bytes, std::string& error) {
    // MFD_CLOEXEC keeps the file from passing to programs this process starts.
    const int descriptor = ::memfd_create("desktop-module", MFD_CLOEXEC);
    if (descriptor < 0) {
        error = std::string("memfd_create: ") + std::strerror(errno);
        return -1;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        // A write interrupted by a signal before writing anything is retried.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as a failure too, so the loop cannot spin forever on a
        // write that makes no progress.
        if (written <= 0) {
            error = std::string("write: ") + std::strerror(errno);
            ::close(descriptor);
            return -1;
        }
        // Short writes are normal; the loop continues from where the last one stopped.
        done += static_cast<std::size_t>(written);
    }
    return descriptor;
}

}  // namespace

std::unique_ptr<Desktop> load_desktop_module(std::span<const unsigned char> module,
                                             const char* factory, const std::string& application,
                                             std::string& error) {
    const int descriptor = memory_file(module, error);
    if (descriptor < 0) {
        return nullptr;
    }
    // The module is mapped by dlopen; the descriptor is not needed after it.
    void* handle =
        ::dlopen(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), RTLD_NOW | RTLD_LOCAL);
    ::close(descriptor);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : "dlopen failed";
        return nullptr;
    }
    void* symbol = ::dlsym(handle, factory);
    if (symbol == nullptr) {
        error = std::string("the module has no ") + factory;
        return nullptr;
    }
    // The unique_ptr owns whatever the factory returns, so a null result is only reported, never
    // deleted.
    std::unique_ptr<Desktop> desktop(reinterpret_cast<DesktopFactory>(symbol)(application.c_str()));
    if (!desktop) {
        error = "the module made no desktop";
    }
    return desktop;
}

}  // namespace qv::platform
