#include "core/known_folders.hpp"

#include "core/exception.hpp"
#include "platform/system/known_folders.hpp"

namespace qv {
namespace {

boost::filesystem::path get_folder_path(platform::KnownFolder folder) {
    const auto path = platform::known_folder_path(folder);
    if (!path) {
        QV_THROW_WITH(DirectoryNotFound,
                      qv::ErrorText("no absolute folder in the environment, nor a home folder"));
    }
    return boost::filesystem::path(path->string());
}

}  // namespace

boost::filesystem::path local_app_data_path() {
    return get_folder_path(platform::KnownFolder::local_app_data);
}

boost::filesystem::path common_app_data_path() {
    return get_folder_path(platform::KnownFolder::common_app_data);
}

}  // namespace qv
