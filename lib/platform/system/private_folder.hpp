#pragma once
// A folder that only this user can enter, for working files that other users
// must neither read, replace nor plant links in, and new files created in it
// without ever following a link.

#include "platform/system/unique_fd.hpp"

#include <filesystem>
#include <string>

namespace qv::platform {

// Where this user keeps the working files named `name`: $XDG_CACHE_HOME/name
// when that variable is an absolute path, else $HOME/.cache/name, else a folder
// of the system's temporary folder named after `name` and the user's id. Only a
// path: nothing is created or checked.
std::filesystem::path user_working_folder_path(const std::string& name);

class PrivateFolder {
public:
    // Creates `path` with rights for its owner only (missing parents as well),
    // or takes the folder that is already there when it is a real folder (no
    // link) owned by this user and closed to group and others. Anything else
    // throws std::system_error (permission_denied for a folder of another owner
    // or with wider rights), and nothing is changed.
    explicit PrivateFolder(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // A new empty folder inside, for this user only, named `prefix` and a
    // random ending.
    std::filesystem::path create_unique_folder(const std::string& prefix) const;

private:
    std::filesystem::path path_;
};

// Creates `path` as a new file for writing, readable and writable by its owner
// only. Throws std::system_error when anything stands under that name already,
// a link included (which is never followed).
UniqueFd create_new_file(const std::filesystem::path& path);

}  // namespace qv::platform
