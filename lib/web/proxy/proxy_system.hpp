#pragma once
// The proxy of the user's desktop settings: "ProxyEnable" and "ProxyServer"
// under the Internet Settings key. It is always used as an HTTP CONNECT proxy
// without credentials.

#include "web/proxy/proxy_setting.hpp"

#include <string>
#include <string_view>

namespace qv::web {

// Http or None, for a plain (use_tls false) or a TLS request.
ProxySetting read_system_proxy(bool use_tls);

// "host:port", or entries "http=host:port;https=host:port;...": the first entry
// without a key, or whose key names the request's kind, decides.
ProxySetting parse_proxy_server_list(const std::string& text, bool use_tls);

// An Http setting for "host:port"; None without both a host and a port. Text
// that is no URI reference throws qv::web::SyntaxError.
ProxySetting parse_proxy_entry(std::string_view text);

}  // namespace qv::web
