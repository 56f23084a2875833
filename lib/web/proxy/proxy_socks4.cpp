/*
 * Runs the SOCKS4 CONNECT handshake. BuildRequest resolves the target through the channel and
 * packs its first IPv4 address, SendRequest writes the request, ReadResponse takes the 8-byte
 * reply, and ParseResponse accepts only code 0x5A. Failures along the way are thrown as
 * ProxyException, apart from what target_port and the channel itself throw.
 */
#include "web/proxy/proxy_socks4.hpp"

#include "core/log.hpp"
#include "core/printable_text.hpp"
#include "web/errors.hpp"

namespace qv::web {

void Socks4Proxy::connect(ProxyChannel& channel, const ProxySetting&, const Uri& target) {
    const std::vector<unsigned char> request = BuildRequest(channel, target);
    SendRequest(channel, request);
    ParseResponse(ReadResponse(channel));
}

std::vector<unsigned char> Socks4Proxy::BuildRequest(ProxyChannel& channel,
                                                     const Uri& target) const {
    const std::uint16_t port = target_port(target);
    // Resolution goes through the channel, so it is bounded by the same deadline and stop as the
    // handshake; addresses other than IPv4 are skipped.
    for (const auto& endpoint : channel.resolve(target.host(), std::to_string(port))) {
        if (!endpoint.address().is_v4()) {
            continue;
        }
        const auto address = endpoint.address().to_v4().to_bytes();
        // Version 4, command 1, the port high byte first (443 gives 0x01 0xBB), the four address
        // bytes, then 0x00 ending an empty user id.
        return {0x04,
                0x01,
                static_cast<unsigned char>(port >> 8),
                static_cast<unsigned char>(port & 0xFF),
                address[0],
                address[1],
                address[2],
                address[3],
                0x00};
    }
    QV_THROW(ProxyException, "no IPv4 address for " + printable_text(target.host()));
}

void Socks4Proxy::SendRequest(ProxyChannel& channel, const std::vector<unsigned char>& request) {
    send_or_throw<ProxyException>(channel, request);
}

std::vector<unsigned char> Socks4Proxy::ReadResponse(ProxyChannel& channel) {
    return receive_or_throw<ProxyException>(channel, 8);
}

void Socks4Proxy::ParseResponse(const std::vector<unsigned char>& reply) {
    if (reply.size() < 2 || reply[0] != 0x00) {
        QV_THROW(ProxyException, "malformed SOCKS4 reply");
    }
    switch (reply[1]) {
        case 0x5A:
            return;
        case 0x5B:
            LogText(kLogError, "Request rejected");
            break;
        case 0x5C:
            LogText(kLogError, "Could not connect to destination");
            break;
        case 0x5D:
            LogText(kLogError, "Invalid UserID");
            break;
        default:
            LogText(kLogError, "Invalid Reponse Code, Unknown Error");
            break;
    }
    // The exception's message is the reply code as one raw byte.
    QV_THROW(ProxyException, std::string(1, static_cast<char>(reply[1])));
}

}  // namespace qv::web
