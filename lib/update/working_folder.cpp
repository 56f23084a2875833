/*
 * Gets an update's executable out of its archive and clears away the update's files, all inside
 * this user's private working folder. The constructor checks the setting's file names before the
 * folder is opened. unpack_executable extracts into a new staging folder that is removed on every
 * way out, accepts only a regular file at the top level, takes write rights away from others and
 * renames the file into place. remove_files ignores failures.
 */
#include "update/working_folder.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "core/unzip.hpp"

#include <system_error>

namespace qv::update {
namespace fs = std::filesystem;

namespace {

// Removes the whole tree at its path when it goes out of scope and ignores any error, so an unpack
// that throws halfway leaves no staging folder behind.
class RemovedOnExit {
public:
    explicit RemovedOnExit(fs::path path) : path_(std::move(path)) {}
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;
    ~RemovedOnExit() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

private:
    fs::path path_;
};

// Runs the name check inside the member initialisers: executable_name_ is built before folder_, so
// a bad name throws before the folder is created.
const UpdateSetting& with_plain_names(const UpdateSetting& setting) {
    check_file_names(setting);
    return setting;
}

}  // namespace

WorkingFolder::WorkingFolder(const UpdateSetting& setting)
    : executable_name_(with_plain_names(setting).executable_name),
      archive_name_(setting.archive_name),
      folder_(platform::user_working_folder_path(kWorkingFolderName)) {}

void WorkingFolder::unpack_executable() const {
    const fs::path target = executable_path();
    // Throws when the old file cannot be removed. remove_all also clears a folder standing at the
    // target, which the rename could not replace.
    fs::remove_all(target);
    // All of the archive's entries land here, never beside the archive, and go when cleanup ends.
    const fs::path staging = folder_.create_unique_folder(executable_name_ + ".unpack");
    const RemovedOnExit cleanup(staging);
    qv::unzip(archive_path(), staging, kUnpackedByteLimit);
    const fs::path unpacked = staging / executable_name_;
    // symlink_status does not follow a link, so a link named like the executable counts as not a
    // regular file.
    const fs::file_status status = fs::symlink_status(unpacked);
    if (!fs::is_regular_file(status)) {
        QV_THROW(qv::UnzipError,
                 qv::FormatString("The archive holds no executable named %s", executable_name_));
    }
    // An installed program that others may write to is one they may replace.
    fs::permissions(unpacked, (status.permissions() & fs::perms(0755)) | fs::perms::owner_all,
                    fs::perm_options::replace);
    // Staging lies inside the same folder, so this is a rename within one file system. The other
    // entries stay in staging until cleanup removes them.
    fs::rename(unpacked, target);
}

// Uses plain remove, so a folder at either path stays, as does anything that fails.
void WorkingFolder::remove_files() const {
    std::error_code ignored;
    fs::remove(executable_path(), ignored);
    fs::remove(archive_path(), ignored);
}

}  // namespace qv::update
