#pragma once
// The HTTP CONNECT tunnel. The setting's user name and password are not sent.

#include "web/proxy/proxy.hpp"

#include <cstddef>
#include <string>

namespace qv::web {

class HttpProxy : public WebProxy {
public:
    void connect(ProxyChannel& channel, const ProxySetting& setting, const Uri& target) override;

private:
    static void send_request(ProxyChannel& channel, const std::string& request);
    // Reads the proxy's answer up to its empty line; any 2xx status opens the
    // tunnel, anything else throws qv::web::connect_error.
    static void read_response(ProxyChannel& channel);
};

// "CONNECT host:port HTTP/1.0" and the empty line; an IPv6 host in brackets.
std::string format_connect_request(const Uri& target);

// Reads one byte at a time and appends each to `out` until `out` ends with
// `delimiter`. A failed read or the end of the stream throws qv::web::read_error;
// more than `limit` bytes throw qv::web::read_error too.
void read_until(ProxyChannel& channel, const std::string& delimiter, std::string& out,
                std::size_t limit);

}  // namespace qv::web
