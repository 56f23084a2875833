/*
 * Finds the HTTP proxy that the current user's Internet Settings name. read_system_proxy reads the
 * enable flag and the server list from the registry, parse_proxy_server_list picks one entry for
 * the request's kind, and parse_proxy_entry turns that "host:port" into an Http setting.
 */
#include "web/proxy/proxy_system.hpp"

#include "core/registry_key.hpp"

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cstdint>
#include <vector>

namespace qv::web {
namespace {

constexpr const char* kInternetSettings =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Closes the key however the reading ends.
class OpenKey {
public:
    // The key stays open for the whole reading, and the destructor closes it on every return path.
    bool open(const char* subkey) { return key_.open(RegistryRoot::current_user, subkey); }
    ~OpenKey() { key_.close(); }
    const RegistryKey* operator->() const { return &key_; }

private:
    RegistryKey key_;
};

}  // namespace

ProxySetting read_system_proxy(bool use_tls) {
    OpenKey key;
    if (!key.open(kInternetSettings)) {
        return {};
    }
    std::uint32_t enabled = 0;
    // A missing value and a ProxyEnable of 0 both give the default setting.
    if (!key->read_dword("ProxyEnable", enabled) || enabled == 0) {
        return {};
    }
    std::string servers;
    if (!key->read_string("ProxyServer", servers)) {
        return {};
    }
    return parse_proxy_server_list(servers, use_tls);
}

ProxySetting parse_proxy_server_list(const std::string& text, bool use_tls) {
    std::vector<std::string> entries;
    // Each ';' starts a new entry. For example, "http=a:80;https=b:443" with use_tls true skips
    // the "http" entry and returns "b:443".
    boost::algorithm::split(entries, text, [](char c) { return c == ';'; });
    for (const std::string& entry : entries) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            // A bare entry decides at once, even when a keyed entry that matches comes after it.
            return parse_proxy_entry(entry);
        }
        const std::string key = boost::algorithm::trim_copy(entry.substr(0, equals));
        if (key == (use_tls ? "https" : "http")) {
            return parse_proxy_entry(std::string_view(entry).substr(equals + 1));
        }
    }
    return {};
}

ProxySetting parse_proxy_entry(std::string_view text) {
    // The "//" prefix makes "host:port" parse as an authority. Without it, "localhost:8080" would
    // read as the scheme "localhost".
    const Uri address("//" + boost::algorithm::trim_copy(std::string(text)));
    if (address.host().empty() || address.port().empty()) {
        return {};
    }
    return make_http_proxy_setting(address);
}

}  // namespace qv::web
