#pragma once
// A folder of run-time files that belongs to the live process that made it.
// A process that ends without its exit (SIGKILL, a crash, power loss) cannot
// remove its folder; a later one can tell such a folder from one whose maker
// still runs, and remove only those.
//
// On Linux the maker holds an exclusive flock on the folder itself for the
// folder's life: the kernel lets the lock go with the process, however it ends,
// and a process id, which is used again, is never trusted.

#include "platform/system/unique_fd.hpp"

#include <filesystem>
#include <string>

namespace qv::platform {

class OwnedFolder {
public:
    // A new folder in `parent` named `prefix` and a random ending, for this
    // user only, held until destroyed. Throws std::system_error naming the
    // folder when none can be made.
    OwnedFolder(const std::filesystem::path& parent, const std::string& prefix);
    // Removes the folder with what is in it, then lets it go.
    ~OwnedFolder();
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    UniqueFd held_;
};

// Removes each folder of `parent` that an OwnedFolder of `prefix` would be
// named, belongs to this user and that no live process holds: left by makers
// that ended without removing it, or by a program that kept no lock on it.
// Anything else stays: links, files, other names, folders of other users or
// that a live process holds. Answers how many went; a failure to remove one is
// left for a later start.
int remove_abandoned_folders(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace qv::platform
