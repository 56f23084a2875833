#pragma once
// Whether and how outgoing connections go through a proxy.

#include "web/uri/uri.hpp"

#include <cstdint>
#include <string>

namespace qv::web {

class ProxySetting {
public:
    // The numbers are what the data store keeps; they must not change.
    enum Type : std::int32_t {
        None = 0,
        Http = 1,
        Socks4 = 2,
        Socks5 = 3,
        // Read the user's system proxy each time a client is created.
        System = 4,
    };

    ProxySetting() = default;
    ProxySetting(Type type, const Uri& address, const std::string& username,
                 const std::string& password);

    Type type() const { return type_; }
    const Uri& address() const { return address_; }
    // Only the SOCKS5 handshake uses the credentials.
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }

    // Http, Socks4 or Socks5: only then does a connection go to the address.
    bool is_enabled() const;

    friend bool operator==(const ProxySetting&, const ProxySetting&) = default;

private:
    Type type_ = None;
    Uri address_;
    std::string username_;
    std::string password_;
};

ProxySetting make_http_proxy_setting(const Uri& address);

}  // namespace qv::web
