/*
 * Resolves the platform's two known folders as boost paths, turning a folder the platform cannot
 * resolve into a DirectoryNotFound whose message names the settings that decide it.
 */
#include "core/known_folders.hpp"

#include "core/exception.hpp"
#include "platform/system/known_folders.hpp"

namespace qv {
namespace {

// `missing` names the folder and where it is looked for, for whoever must set
// one of them.
boost::filesystem::path get_folder_path(platform::KnownFolder folder, const char* missing) {
    const auto path = platform::known_folder_path(folder);
    // An empty result from the platform lookup is the only failure; the text passed in becomes the
    // whole message of the exception.
    if (!path) {
        QV_THROW_WITH(DirectoryNotFound, qv::ErrorMessage(missing));
    }
    // Converted through its string form into a boost path, the type callers receive.
    return boost::filesystem::path(path->string());
}

}  // namespace

boost::filesystem::path local_app_data_path() {
    return get_folder_path(platform::KnownFolder::local_app_data,
                           "no folder for the user's data: none of TEVRIN_LOCAL_APP_DATA, "
                           "XDG_DATA_HOME and HOME is set to an absolute path");
}

boost::filesystem::path common_app_data_path() {
    return get_folder_path(platform::KnownFolder::common_app_data,
                           "no folder for the common data: /var/lib is not writable and none "
                           "of TEVRIN_COMMON_APP_DATA, XDG_STATE_HOME and HOME is set to an "
                           "absolute path");
}

}  // namespace qv
