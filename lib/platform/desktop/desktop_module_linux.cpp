#include "platform/desktop/desktop_module.hpp"

#include "platform/system/unique_fd.hpp"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace qv::platform {
namespace {

// The loader needs a file: an anonymous one in memory, gone with its last user.
UniqueFd memory_file(std::span<const unsigned char> bytes, std::string& error) {
    UniqueFd file(::memfd_create("desktop-module", MFD_CLOEXEC));
    if (!file) {
        error = std::string("memfd_create: ") + std::strerror(errno);
        return file;
    }
    if (!write_all(file.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
        error = std::string("write: ") + std::strerror(errno);
        file.reset();
    }
    return file;
}

// Each module loaded, by the address of its bytes. Loaded again from a new
// file, a module would be a second copy, with state of its own beside the
// first's.
void* loaded_module(std::span<const unsigned char> module, std::string& error) {
    static std::mutex lock;
    static std::map<const unsigned char*, void*> loaded;
    const std::lock_guard<std::mutex> guard(lock);
    if (const auto found = loaded.find(module.data()); found != loaded.end()) {
        return found->second;
    }
    UniqueFd file = memory_file(module, error);
    if (!file) {
        return nullptr;
    }
    // The module is mapped by dlopen; the descriptor is not needed after it.
    void* handle =
        ::dlopen(("/proc/self/fd/" + std::to_string(file.get())).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : "dlopen failed";
        return nullptr;
    }
    loaded.emplace(module.data(), handle);
    return handle;
}

}  // namespace

std::unique_ptr<Desktop> load_desktop_module(std::span<const unsigned char> module,
                                             const char* factory, const std::string& application,
                                             std::string& error) {
    void* handle = loaded_module(module, error);
    if (handle == nullptr) {
        return nullptr;
    }
    void* symbol = ::dlsym(handle, factory);
    if (symbol == nullptr) {
        error = std::string("the module has no ") + factory;
        return nullptr;
    }
    std::unique_ptr<Desktop> desktop(reinterpret_cast<DesktopFactory>(symbol)(application.c_str()));
    if (!desktop) {
        error = "the module made no desktop";
    }
    return desktop;
}

}  // namespace qv::platform
