#include "platform/system/owned_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qv::platform {
namespace {

// mkdtemp's ending.
constexpr std::size_t kRandomEnding = 6;

UniqueFd open_folder(int parent, const char* name) {
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool take(const UniqueFd& folder) {
    return ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0;
}

bool named_as_owned(const std::string& name, const std::string& prefix) {
    return name.size() == prefix.size() + 1 + kRandomEnding && name.starts_with(prefix) &&
           name[prefix.size()] == '-';
}

}  // namespace

OwnedFolder::OwnedFolder(const std::filesystem::path& parent, const std::string& prefix) {
    // A cleaner in another process may take a folder between its creation and
    // the lock: then this one is gone or held, and another name is tried.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string pattern = (parent / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create a folder in " + parent.string());
        }
        UniqueFd folder = open_folder(AT_FDCWD, pattern.c_str());
        struct stat status {};
        if (folder && take(folder) && ::fstat(folder.get(), &status) == 0 && status.st_nlink > 0) {
            path_ = pattern;
            held_ = std::move(folder);
            return;
        }
    }
    throw std::system_error(EBUSY, std::generic_category(),
                            "cannot hold a folder " + prefix + "-* in " + parent.string());
}

OwnedFolder::~OwnedFolder() {
    // Removed while still held, so that no cleaner works on it meanwhile.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

int remove_abandoned_folders(const std::filesystem::path& parent, const std::string& prefix) {
    const UniqueFd parent_folder = open_folder(AT_FDCWD, parent.c_str());
    if (!parent_folder) {
        return 0;
    }
    UniqueFd copy(::fcntl(parent_folder.get(), F_DUPFD_CLOEXEC, 0));
    DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
    if (listing == nullptr) {
        return 0;
    }
    copy.release();  // the listing's now
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!named_as_owned(name, prefix)) {
            continue;
        }
        const UniqueFd folder = open_folder(parent_folder.get(), name.c_str());
        struct stat status {};
        if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid() ||
            !take(folder)) {
            continue;
        }
        // Held now: a maker that has just made it finds it gone and makes another.
        std::error_code failed;
        std::filesystem::remove_all(parent / name, failed);
        removed += failed ? 0 : 1;
    }
    ::closedir(listing);
    return removed;
}

}  // namespace qv::platform
