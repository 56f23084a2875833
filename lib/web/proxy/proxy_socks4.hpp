#pragma once
// The SOCKS4 tunnel: the target travels as an IPv4 address that we resolve
// ourselves, with an empty user id.

#include "web/proxy/proxy.hpp"

#include <vector>

namespace qv::web {

class Socks4Proxy : public WebProxy {
public:
    void connect(ProxyChannel& channel, const ProxySetting& setting, const Uri& target) override;

    // The 9-byte CONNECT request for the first IPv4 address of the target. A
    // target without one throws qv::web::ProxyException.
    std::vector<unsigned char> BuildRequest(ProxyChannel& channel, const Uri& target) const;

private:
    static void SendRequest(ProxyChannel& channel, const std::vector<unsigned char>& request);
    static std::vector<unsigned char> ReadResponse(ProxyChannel& channel);
    static void ParseResponse(const std::vector<unsigned char>& reply);
};

}  // namespace qv::web
