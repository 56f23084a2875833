#pragma once
// The two data folders the product keeps its files under. Each can be moved
// with an environment variable (TEVRIN_LOCAL_APP_DATA, TEVRIN_COMMON_APP_DATA),
// which is how tests keep to a scratch folder.
//
// local application data: $XDG_DATA_HOME, else ~/.local/share.
// common application data: a machine-wide folder when this user may write to it,
// else the user's state folder ($XDG_STATE_HOME, else ~/.local/state).

#include <filesystem>
#include <optional>

namespace qv::platform {

enum class KnownFolder { local_app_data, common_app_data };

// The folder's path, not created; nothing when it cannot be resolved (no usable
// variable and no home folder). An XDG variable that is empty or relative is
// passed over; TEVRIN_LOCAL_APP_DATA or TEVRIN_COMMON_APP_DATA set to anything
// but an absolute path throws std::invalid_argument naming the variable.
std::optional<std::filesystem::path> known_folder_path(KnownFolder folder);

// The same with the machine-wide candidate given, so the fallback can be tested.
std::optional<std::filesystem::path> known_folder_path(
    KnownFolder folder, const std::filesystem::path& machine_data_folder);

}  // namespace qv::platform
