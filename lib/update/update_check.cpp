/*
 * Asks the download locations whether a newer version than the running one is published.
 * decide_update parses the running version, reads the stored proxy setting and the instance's
 * User-Agent, then calls ask with the default location. ask fetches the control file below that
 * location, parses its version and compares it with the running one. The fallback location is
 * asked only when the default attempt throws, and an error from the fallback is not caught here.
 */
#include "update/update_check.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "proxy_store/proxy_setting_mapper.hpp"
#include "update/control_file.hpp"
#include "update/download.hpp"

#include <boost/format.hpp>

namespace qv::update {
namespace {

std::string with_numbers(const char* format, const Version& version) {
    return (boost::format(format) % version.major % version.minor % version.build % version.change)
        .str();
}

std::optional<Version> ask(const std::string& location, const web::ProxySetting& proxy,
                           const std::string& user_agent, const UpdateSetting& setting,
                           const Version& current) {
    const web::Uri control_file = web::append_path(web::Uri(location), setting.control_file_path);
    const std::string text = download_text(proxy, control_file, user_agent);
    const Version published = ToVersion(ControlFileMapper::Map(text).version);
    if (current < published) {
        log_message(kLogInfo, with_numbers("Update required %s.%s.%s.%s", published));
        return published;
    }
    log_message(kLogInfo, with_numbers("No update required %s.%s.%s.%s", published));
    return std::nullopt;
}

}  // namespace

std::optional<Version> decide_update(const qv::tevrin_instance& instance,
                                     qv::database::DatabaseConnection& connection,
                                     const UpdateSetting& setting,
                                     const std::string& current_version) {
    // Read before anything is fetched: a running version that does not read is
    // no fault of a location, and must not send the check to the fallback.
    const Version current = ToVersion(current_version);
    const web::ProxySetting proxy = web::ProxyDataStoreMapper(connection).GetProxySetting();
    const std::string user_agent = instance.user_agent();
    std::optional<Version> found;
    const char* found_at = "Update required from default location";
    try {
        found = ask(setting.default_location, proxy, user_agent, setting, current);
    } catch (...) {
        LogFormat(kLogInfo, "Update check failed at the default location: %s",
                  describe_current_exception());
        // This is set before the fallback is asked, so the success log names the location that
        // answered.
        found_at = "Update required from fallback location";
        found = ask(setting.fallback_location, proxy, user_agent, setting, current);
    }
    // The second log line follows only a found version; a "No update required" answer adds
    // nothing.
    if (found) {
        LogText(kLogInfo, found_at);
    }
    return found;
}

}  // namespace qv::update
