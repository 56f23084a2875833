#include "web/proxy/proxy_setting.hpp"

namespace qv::web {

ProxySetting::ProxySetting(Type type, const Uri& address, const std::string& username,
                           const std::string& password)
    : type_(type), address_(address), username_(username), password_(password) {}

bool ProxySetting::is_enabled() const {
    // One unsigned comparison also rejects negative values read from storage.
    return static_cast<std::uint32_t>(type_) - 1u < 3u;
}

ProxySetting make_http_proxy_setting(const Uri& address) {
    return ProxySetting(ProxySetting::Http, address, std::string(), std::string());
}

}  // namespace qv::web
