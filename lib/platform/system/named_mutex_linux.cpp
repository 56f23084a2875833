#include "platform/system/named_mutex.hpp"

#include "platform/system/files.hpp"
#include "platform/system/private_folder.hpp"
#include "platform/system/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qv::platform {
namespace {

int open_lock_file(const std::filesystem::path& path) {
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Private to this user: owned by them, a real folder (not a link), no rights for
// group or others.
bool is_private_folder(const std::filesystem::path& folder) {
    struct stat status {};
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

// Serialises the probes of starting processes. Changing a held lock from
// exclusive to shared is not atomic with flock: between the two steps another
// process's probe could find the name free. Every probe and change happens under
// this gate, so none can fall into that gap. A gate that cannot be had within a
// short while (its holder stopped in a debugger) is gone without.
class ProbeGate {
public:
    explicit ProbeGate(const std::filesystem::path& path) : descriptor_(open_lock_file(path)) {
        if (descriptor_ < 0) {
            return;
        }
        lock_file_within(descriptor_, std::chrono::seconds(2), std::chrono::milliseconds(5));
    }
    ~ProbeGate() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    ProbeGate(const ProbeGate&) = delete;
    ProbeGate& operator=(const ProbeGate&) = delete;

private:
    int descriptor_;
};

// A note is a word or two, not a file's worth.
constexpr std::size_t kNoteLimit = 64;

}  // namespace

NamedMutex::NamedMutex(const std::string& name, const std::filesystem::path& folder) {
    open(name, folder);
}

void NamedMutex::open(const std::string& name, const std::filesystem::path& folder) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        throw std::invalid_argument("not a lock name: \"" + name + "\"");
    }
    const std::filesystem::path path = folder / name;
    const auto fail = [&path](int error, const std::string& why) {
        throw std::system_error(error, std::generic_category(),
                                "cannot take the lock " + path.string() + why);
    };
    ProbeGate gate(folder / (name + ".gate"));
    UniqueFd descriptor(open_lock_file(path));
    if (!descriptor) {
        fail(errno, errno == ELOOP ? ": a link stands at its name" : "");
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) {
        fail(errno, "");
    }
    if (!S_ISREG(status.st_mode)) {
        fail(EPERM, ": not a regular file");
    }
    if (status.st_uid != ::geteuid()) {
        fail(EPERM, ": it belongs to user " + std::to_string(status.st_uid));
    }
    if (lock_file(descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            fail(errno, " (flock)");
        }
        already_existed_ = true;
    }
    if (lock_file(descriptor.get(), LOCK_SH) != 0) {
        already_existed_ = false;
        fail(errno, " (flock)");
    }
    // What an earlier run left, killed before it could take it back, is not
    // about this one.
    if (!already_existed_ && status.st_size > 0 && ::ftruncate(descriptor.get(), 0) != 0) {
        fail(errno, " (ftruncate)");
    }
    descriptor_ = descriptor.release();
    path_ = path;
}

bool NamedMutex::leave_note(std::string_view note) {
    if (note.size() > kNoteLimit) {
        return false;
    }
    return ::pwrite(descriptor_, note.data(), note.size(), 0) ==
               static_cast<ssize_t>(note.size()) &&
           ::ftruncate(descriptor_, static_cast<off_t>(note.size())) == 0;
}

std::string NamedMutex::note() const {
    char text[kNoteLimit];
    const ssize_t got = ::pread(descriptor_, text, sizeof text, 0);
    return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

NamedMutex::~NamedMutex() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

std::optional<std::filesystem::path> user_runtime_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/' && is_private_folder(runtime)) {
        return std::filesystem::path(runtime);
    }
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tevrin-" + std::to_string(::getuid()));
    // An existing folder is used only when it passes the same test as a new one,
    // so nobody can plant one for us to use.
    try {
        return PrivateFolder(folder).path();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace qv::platform
