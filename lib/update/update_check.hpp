#pragma once
// The question the updater asks the download locations: is a newer version
// published than the one running?

#include "client_api/tevrin_instance.hpp"
#include "database/database_connection.hpp"
#include "update/update_setting.hpp"
#include "update/version.hpp"

#include <optional>
#include <string>

namespace qv::update {

// Fetches the control file from the default location, and from the fallback
// location only when that attempt fails, with the stored proxy setting and the
// instance's User-Agent. The published version when it is higher than
// `current_version`, else nothing. Logs "Update required a.b.c.d" or "No update
// required a.b.c.d" for the answer read, then "Update required from default
// location" or "... fallback location". Throws the fallback attempt's error
// when both fail, and qv::ParseException before anything is fetched when
// `current_version` is not a version.
std::optional<Version> decide_update(const qv::tevrin_instance& instance,
                                     qv::database::DatabaseConnection& connection,
                                     const UpdateSetting& setting,
                                     const std::string& current_version);

}  // namespace qv::update
