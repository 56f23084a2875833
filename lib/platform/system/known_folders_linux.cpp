#include "platform/system/known_folders.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qv::platform {
namespace {

// Only absolute paths count: a relative one would move with the working folder.
std::optional<std::filesystem::path> absolute_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

// The agent's own variables are set on purpose: a value it cannot take ends the
// start rather than putting the data somewhere the person did not mean.
std::optional<std::filesystem::path> overridden(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value[0] != '/') {
        throw std::invalid_argument(std::string(name) + " must be an absolute path, not \"" +
                                    value + "\"");
    }
    return std::filesystem::path(value);
}

// An XDG variable that is empty or relative is ignored, as the XDG rules have it.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* below_home) {
    if (auto folder = absolute_from_environment(variable)) {
        return folder;
    }
    if (auto home = absolute_from_environment("HOME")) {
        return *home / below_home;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> known_folder_path(KnownFolder folder) {
    return known_folder_path(folder, "/var/lib");
}

std::optional<std::filesystem::path> known_folder_path(
    KnownFolder folder, const std::filesystem::path& machine_data_folder) {
    switch (folder) {
        case KnownFolder::local_app_data:
            if (auto path = overridden("TEVRIN_LOCAL_APP_DATA")) {
                return path;
            }
            return xdg_folder("XDG_DATA_HOME", ".local/share");
        case KnownFolder::common_app_data:
            if (auto path = overridden("TEVRIN_COMMON_APP_DATA")) {
                return path;
            }
            if (::access(machine_data_folder.c_str(), W_OK | X_OK) == 0) {
                return machine_data_folder;
            }
            return xdg_folder("XDG_STATE_HOME", ".local/state");
    }
    return std::nullopt;
}

}  // namespace qv::platform
