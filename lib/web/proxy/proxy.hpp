#pragma once
// The tunnel through a proxy: after the TCP connect to the proxy and before any
// byte of its own, a connection asks the proxy to open a tunnel to the target.

#include "core/exception.hpp"
#include "core/log.hpp"
#include "web/errors.hpp"
#include "web/proxy/proxy_channel.hpp"
#include "web/proxy/proxy_setting.hpp"
#include "web/socket.hpp"
#include "web/uri/uri.hpp"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::web {

class WebProxy {
public:
    virtual ~WebProxy() = default;
    // Runs the handshake on `channel`, connected to the proxy; on return the
    // connection carries the tunnel to `target`. Throws on any failure.
    virtual void connect(ProxyChannel& channel, const ProxySetting& setting, const Uri& target) = 0;
};

// A direct connection: nothing to negotiate.
class NullProxy : public WebProxy {
public:
    void connect(ProxyChannel&, const ProxySetting&, const Uri&) override {}
};

// Http, Socks4 and Socks5 get their handshake; any other type, None and System
// included, gets the NullProxy.
boost::shared_ptr<WebProxy> create_proxy(ProxySetting::Type type);

// One message of a handshake written whole. A failure is logged with its error
// code and thrown as `Failure`, the exception each step reports, naming the
// proxy and the code.
template <class Failure, class Bytes>
void send_or_throw(ProxyChannel& channel, const Bytes& message) {
    boost::system::error_code error;
    channel.write(message.data(), message.size(), error);
    if (error) {
        const std::string code = error_code_description(error);
        log_message(kLogError, "write to proxy " + channel.peer() + ": " + code);
        QV_THROW_OBJECT(failure_at(Failure(), "write to proxy", channel.peer(), code));
    }
}

// Exactly `size` bytes of a reply, or the failure logged and thrown as `Failure`.
template <class Failure>
std::vector<unsigned char> receive_or_throw(ProxyChannel& channel, std::size_t size) {
    std::vector<unsigned char> reply(size);
    boost::system::error_code error;
    channel.read(reply.data(), reply.size(), error);
    if (error) {
        const std::string code = error_code_description(error);
        log_message(kLogError, "read from proxy " + channel.peer() + ": " + code);
        QV_THROW_OBJECT(failure_at(Failure(), "read from proxy", channel.peer(), code));
    }
    return reply;
}

// The target's port (or its scheme's default) as a number. A port that is not
// 1 to 65535 throws qv::ParameterException.
std::uint16_t target_port(const Uri& target);

}  // namespace qv::web
