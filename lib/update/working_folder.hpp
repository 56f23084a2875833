#pragma once
// The private folder in which an update's archive and its new executable wait
// for the next process: one folder of this user's that nobody else may enter,
// so that no other user can read, replace or plant links among these files.

#include "platform/system/private_folder.hpp"
#include "update/update_setting.hpp"

#include <cstdint>
#include <filesystem>

namespace qv::update {

// The folder's name below this user's cache folder.
inline constexpr const char* kWorkingFolderName = "tevrin-update";

// The most an update archive may unpack to, all entries together: many times
// the agent's size, far below what would fill a disk.
inline constexpr std::uint64_t kUnpackedByteLimit = 256u * 1024 * 1024;

class WorkingFolder {
public:
    // This user's working folder of the update, created when missing. Throws
    // std::system_error when the folder is not private (another owner, rights
    // for others, a link), and qv::ParameterException when a file name of the
    // setting is not a plain name.
    explicit WorkingFolder(const UpdateSetting& setting);

    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path archive_path() const { return path() / archive_name_; }
    std::filesystem::path executable_path() const { return path() / executable_name_; }

    // Takes the executable, and nothing else, out of the archive at
    // archive_path() and puts it at executable_path(), in place of whatever
    // stood there, readable and runnable by its owner and writable by nobody
    // else. The archive's other entries are unpacked aside (under the archive
    // rules: no name out of the folder, no link, no more than
    // kUnpackedByteLimit bytes) and removed again. Throws qv::UnzipError for a
    // broken or hostile archive or one without the executable at its top level.
    void unpack_executable() const;

    // Removes the executable and the archive; what cannot be removed stays.
    void remove_files() const;

private:
    std::string executable_name_;
    std::string archive_name_;
    platform::PrivateFolder folder_;
};

}  // namespace qv::update
