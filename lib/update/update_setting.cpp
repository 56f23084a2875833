#include "update/update_setting.hpp"

#include "core/exception.hpp"

namespace qv::update {

// The download hosts are a setting of the build; these names are reserved for
// examples and never resolve, so a build that forgot to set its own can never
// fetch an update from a host nobody checked.
UpdateSetting::UpdateSetting()
    : default_location("//cdn.tevrin.example:443/tevrin"),
      fallback_location("//download.tevrin.example:443/tevrin"),
      control_file_path("windows/update.json"),
      archive_path_pattern("windows/%1%.%2%.%3%/TevrinUpdate.zip"),
      executable_name("tevrin.exe"),
      archive_name("TevrinUpdate.zip") {}

namespace {

void check_plain(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        QV_THROW(qv::ParameterException, "Not a plain file name in the update setting: " + name);
    }
}

}  // namespace

void check_file_names(const UpdateSetting& setting) {
    check_plain(setting.executable_name);
    check_plain(setting.archive_name);
}

}  // namespace qv::update
