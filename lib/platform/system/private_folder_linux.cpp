#include "platform/system/private_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace qv::platform {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

const char* absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

// Creates each missing folder of `path` for its owner only. A folder that
// appears meanwhile is fine: the caller checks the last one anyway.
void create_folders(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& element : path) {
        partial /= element;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            fail(errno, "cannot create " + partial.string());
        }
    }
}

// Refuses anything but a folder of this user that nobody else may enter.
// Checked on the open folder itself, so that a link put in its place between
// a look at the name and the use of it cannot pass.
void check_private(const std::filesystem::path& path) {
    const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        fail(errno, "not a folder: " + path.string());
    }
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) {
        fail(errno, "cannot read the status of " + path.string());
    }
    if (status.st_uid != ::geteuid()) {
        fail(EACCES,
             "the folder " + path.string() + " belongs to user " + std::to_string(status.st_uid));
    }
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777u);
        fail(EACCES, "the folder " + path.string() + " is open to other users (mode " + mode + ")");
    }
}

}  // namespace

std::filesystem::path user_working_folder_path(const std::string& name) {
    if (const char* cache = absolute_variable("XDG_CACHE_HOME")) {
        return std::filesystem::path(cache) / name;
    }
    if (const char* home = absolute_variable("HOME")) {
        return std::filesystem::path(home) / ".cache" / name;
    }
    return std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::geteuid()));
}

PrivateFolder::PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {
    if (!path_.is_absolute()) {
        fail(EINVAL, "a private folder needs an absolute path: " + path_.string());
    }
    create_folders(path_);
    check_private(path_);
}

std::filesystem::path PrivateFolder::create_unique_folder(const std::string& prefix) const {
    std::string pattern = (path_ / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail(errno, "cannot create a folder in " + path_.string());
    }
    return pattern;
}

UniqueFd create_new_file(const std::filesystem::path& path) {
    // O_EXCL refuses a link at the name without following it.
    UniqueFd file(::open(path.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file) {
        fail(errno, "cannot create " + path.string());
    }
    return file;
}

}  // namespace qv::platform
