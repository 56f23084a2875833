#pragma once
// The SOCKS5 tunnel with optional user name and password (RFC 1928, RFC 1929).
// The proxy resolves the target's host name.

#include "web/proxy/proxy.hpp"

#include <string>
#include <vector>

namespace qv::web {

// A SOCKS5 message or part of one.
using SocksBytes = std::vector<unsigned char>;

class Socks5Proxy : public WebProxy {
public:
    // Offers "no authentication" and "user name and password"; logs in with the
    // setting's credentials only when the proxy chooses the second.
    void connect(ProxyChannel& channel, const ProxySetting& setting, const Uri& target) override;
};

// Method negotiation.
class WebClientProxySocks5BeginConnect {
public:
    // True when the proxy asks for user name and password.
    bool Execute(ProxyChannel& channel) const;

    SocksBytes BuildRequest() const;
    void SendRequest(ProxyChannel& channel, const SocksBytes& request) const;
    SocksBytes ReadResponse(ProxyChannel& channel) const;
    // A bad version, a refusal of both methods or a method we did not offer
    // throws qv::ParseException.
    void ParseResponse(const SocksBytes& reply, bool& need_authentication) const;
};

// User name and password login.
class WebClientProxySocks5Authenticate {
public:
    void Execute(ProxyChannel& channel, const std::string& user, const std::string& password) const;

    // A user name or password longer than 255 bytes throws qv::ParameterException.
    SocksBytes BuildRequest(const std::string& user, const std::string& password) const;
    void SendRequest(ProxyChannel& channel, const SocksBytes& request) const;
    SocksBytes ReadResponse(ProxyChannel& channel) const;
    // A refusal throws qv::AuthenticationFailed.
    void ParseResponse(const SocksBytes& reply) const;
};

// The CONNECT request and its reply.
class WebClientProxySocks5EndConnect {
public:
    void Execute(ProxyChannel& channel, const Uri& target) const;

    // A host name longer than 255 bytes throws qv::ParameterException.
    SocksBytes BuildRequest(const Uri& target) const;
    void SendRequest(ProxyChannel& channel, const SocksBytes& request) const;
    // The reply head: version, reply code, reserved byte, address type.
    SocksBytes ReadResponse(ProxyChannel& channel) const;
    // Reads and drops the bound address, then judges the reply code. An address
    // type other than IPv4, domain name and IPv6 throws
    // qv::web::ProxyResponseErrorException.
    void ParseResponse(ProxyChannel& channel, const SocksBytes& head) const;
    // Reply code 0 passes; every other code throws its own exception.
    void ValidateResponse(const SocksBytes& head) const;
};

}  // namespace qv::web
