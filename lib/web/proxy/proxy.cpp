/*
 * Maps a proxy type to its handshake object and turns a target's port text into a checked number.
 * create_proxy falls back to NullProxy for any type without its own case. target_port accepts only
 * one to five decimal digits naming 1 to 65535, and throws ParameterException for anything else.
 */
#include "web/proxy/proxy.hpp"

#include "core/exception.hpp"
#include "web/proxy/proxy_http.hpp"
#include "web/proxy/proxy_socks4.hpp"
#include "web/proxy/proxy_socks5.hpp"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <string>

namespace qv::web {

boost::shared_ptr<WebProxy> create_proxy(ProxySetting::Type type) {
    switch (type) {
        case ProxySetting::Http:
            return boost::make_shared<HttpProxy>();
        case ProxySetting::Socks4:
            return boost::make_shared<Socks4Proxy>();
        case ProxySetting::Socks5:
            return boost::make_shared<Socks5Proxy>();
        default:
            return boost::make_shared<NullProxy>();
    }
}

std::uint16_t target_port(const Uri& target) {
    const std::string text = target.port_or_default();
    const bool digits =
        !text.empty() && text.size() <= 5 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most five digits keep stoul in range; "70000" still parses and is refused below, and "0"
    // or "" give 0 and throw.
    const unsigned long port = digits ? std::stoul(text) : 0;
    if (port == 0 || port > 65535) {
        QV_THROW(ParameterException, text + " is not a port");
    }
    return static_cast<std::uint16_t>(port);
}

}  // namespace qv::web
