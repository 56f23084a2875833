/*
 * Runs the SOCKS5 handshake in up to three steps, each building, sending, reading and parsing its
 * own message. The greeting offers no authentication and user name/password; only when the server
 * picks the latter does the login step send the setting's credentials. The connect step then asks
 * for the target by host name, reads the reply head and then its bound address and port, and maps
 * a non-zero reply code to an exception type of its own. The steps share only the channel and must
 * run on it in this order.
 */
#include "web/proxy/proxy_socks5.hpp"

#include "core/log.hpp"
#include "web/errors.hpp"

namespace qv::web {
namespace {

constexpr unsigned char kVersion = 0x05;
constexpr unsigned char kNoAuthentication = 0x00;
constexpr unsigned char kUserNamePassword = 0x02;
constexpr unsigned char kNoAcceptableMethod = 0xFF;
constexpr unsigned char kAddressIpv4 = 0x01;
constexpr unsigned char kAddressDomain = 0x03;
constexpr unsigned char kAddressIpv6 = 0x04;

// A field that travels with a one-byte length.
void append_counted(SocksBytes& out, const std::string& field, const char* name) {
    // Checked before any byte is appended: a 256-byte field throws ParameterException and leaves
    // out unchanged, while a 255-byte one becomes 0xFF followed by its bytes.
    if (field.size() > 255) {
        QV_THROW(ParameterException, std::string(name) + " longer than 255 bytes");
    }
    out.push_back(static_cast<unsigned char>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}

// Logs at info level and throws Refusal whose message is the reply code as one raw byte; being
// noreturn, it lets each case in ValidateResponse end without a break.
template <class Refusal>
[[noreturn]] void refuse(const char* text, unsigned char code) {
    LogText(kLogInfo, text);
    QV_THROW(Refusal, std::string(1, static_cast<char>(code)));
}

}  // namespace

void Socks5Proxy::connect(ProxyChannel& channel, const ProxySetting& setting, const Uri& target) {
    // Execute returns true only when the server picked user name/password; with no authentication
    // the login step is skipped.
    if (WebClientProxySocks5BeginConnect().Execute(channel)) {
        WebClientProxySocks5Authenticate().Execute(channel, setting.username(), setting.password());
    }
    WebClientProxySocks5EndConnect().Execute(channel, target);
}

bool WebClientProxySocks5BeginConnect::Execute(ProxyChannel& channel) const {
    SendRequest(channel, BuildRequest());
    bool need_authentication = false;
    ParseResponse(ReadResponse(channel), need_authentication);
    return need_authentication;
}

SocksBytes WebClientProxySocks5BeginConnect::BuildRequest() const {
    // Version 5, two methods offered, then those two methods in that order.
    return {kVersion, 0x02, kNoAuthentication, kUserNamePassword};
}

void WebClientProxySocks5BeginConnect::SendRequest(ProxyChannel& channel,
                                                   const SocksBytes& request) const {
    send_or_throw<write_error>(channel, request);
}

SocksBytes WebClientProxySocks5BeginConnect::ReadResponse(ProxyChannel& channel) const {
    // The server answers with its version and the method it chose, two bytes.
    return receive_or_throw<read_error>(channel, 2);
}

void WebClientProxySocks5BeginConnect::ParseResponse(const SocksBytes& reply,
                                                     bool& need_authentication) const {
    if (reply.size() < 2) {
        QV_THROW(ParseException, "Socks server reply too short");
    }
    if (reply[0] != kVersion) {
        LogText(kLogInfo, "Socks server returned bad version");
        QV_THROW(ParseException, "Socks server returned bad version");
    }
    if (reply[1] == kNoAcceptableMethod) {
        LogText(kLogInfo, "Socks server rejected our suggested methods");
        QV_THROW(ParseException, "Socks server rejected our suggested methods");
    }
    // Any other method would have to be spoken next, and we speak none but these.
    if (reply[1] != kNoAuthentication && reply[1] != kUserNamePassword) {
        QV_THROW(ParseException, FormatString("Socks server chose method %s", reply[1]));
    }
    need_authentication = reply[1] == kUserNamePassword;
}

void WebClientProxySocks5Authenticate::Execute(ProxyChannel& channel, const std::string& user,
                                               const std::string& password) const {
    SendRequest(channel, BuildRequest(user, password));
    ParseResponse(ReadResponse(channel));
}

SocksBytes WebClientProxySocks5Authenticate::BuildRequest(const std::string& user,
                                                          const std::string& password) const {
    // Login version 1, then the user and the password, each counted; user "ab" with an empty
    // password gives 01 02 'a' 'b' 00.
    SocksBytes request{0x01};
    append_counted(request, user, "user name");
    append_counted(request, password, "password");
    return request;
}

void WebClientProxySocks5Authenticate::SendRequest(ProxyChannel& channel,
                                                   const SocksBytes& request) const {
    send_or_throw<write_error>(channel, request);
}

SocksBytes WebClientProxySocks5Authenticate::ReadResponse(ProxyChannel& channel) const {
    return receive_or_throw<read_error>(channel, 2);
}

void WebClientProxySocks5Authenticate::ParseResponse(const SocksBytes& reply) const {
    if (reply.size() < 2) {
        QV_THROW(read_error, "Socks login reply too short");
    }
    // Only the status byte is looked at: 0 accepts, anything else throws AuthenticationFailed.
    if (reply[1] != 0x00) {
        LogText(kLogInfo, "Socks server rejected username / password");
        QV_THROW(AuthenticationFailed, "username/password");
    }
}

void WebClientProxySocks5EndConnect::Execute(ProxyChannel& channel, const Uri& target) const {
    SendRequest(channel, BuildRequest(target));
    // ReadResponse takes only the fixed head; ParseResponse reads the rest of the reply from the
    // channel itself.
    ParseResponse(channel, ReadResponse(channel));
}

SocksBytes WebClientProxySocks5EndConnect::BuildRequest(const Uri& target) const {
    const std::uint16_t port = target_port(target);
    // Version 5, CONNECT, reserved 0, then a domain-name address, so the proxy resolves the host.
    // Host "ex.com" with port 8080 appends 06, the six name bytes, then 1F 90.
    SocksBytes request{kVersion, 0x01, 0x00, kAddressDomain};
    append_counted(request, target.host(), "host name");
    request.push_back(static_cast<unsigned char>(port >> 8));
    request.push_back(static_cast<unsigned char>(port & 0xFF));
    return request;
}

void WebClientProxySocks5EndConnect::SendRequest(ProxyChannel& channel,
                                                 const SocksBytes& request) const {
    send_or_throw<ProxyException>(channel, request);
}

SocksBytes WebClientProxySocks5EndConnect::ReadResponse(ProxyChannel& channel) const {
    // Two reads of two bytes give the four-byte head: version, reply code, reserved byte, address
    // type.
    SocksBytes head = receive_or_throw<ProxyException>(channel, 2);
    const SocksBytes rest = receive_or_throw<ProxyException>(channel, 2);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

void WebClientProxySocks5EndConnect::ParseResponse(ProxyChannel& channel,
                                                   const SocksBytes& head) const {
    std::size_t bound_size = 0;
    // The address type decides how many bytes still follow, the two port bytes included.
    switch (head.at(3)) {
        case kAddressIpv4:
            bound_size = 4 + 2;
            break;
        case kAddressDomain:
            // A name comes with its own length byte: a length of 9 means 11 more bytes.
            bound_size = receive_or_throw<ProxyException>(channel, 1)[0] + 2;
            break;
        case kAddressIpv6:
            bound_size = 16 + 2;
            break;
        default:
            // Without a known address type the reply's length is unknown; a refusal
            // still says more than the malformed address.
            ValidateResponse(head);
            LogText(kLogInfo, "Proxy Exception: unknown address type");
            QV_THROW(ProxyResponseErrorException, "unknown address type");
    }
    // A reply cut short inside the bound address is no success either.
    receive_or_throw<ProxyException>(channel, bound_size);
    ValidateResponse(head);
}

void WebClientProxySocks5EndConnect::ValidateResponse(const SocksBytes& head) const {
    if (head.size() < 2) {
        LogText(kLogInfo, "Proxy Exception: Response size < 2");
        QV_THROW(ProxyResponseErrorException, "Response size < 2");
    }
    // Codes 1 to 8 each throw their own exception type; any other non-zero code throws
    // ProxyException.
    const unsigned char code = head[1];
    switch (code) {
        case 0:
            LogText(kLogInfo, "Socks 5 Connected!");
            return;
        case 1:
            refuse<ProxySocksServerFailedException>("General SOCKS server failure", code);
        case 2:
            refuse<ProxyConnectNotAllowedException>("Connection not allowed by ruleset", code);
        case 3:
            refuse<ProxyNetworkUnreachableException>("Network unreachable", code);
        case 4:
            refuse<ProxyHostUnreachableException>("Host unreachable", code);
        case 5:
            refuse<ProxyConnectionRefusedException>("Connection refused", code);
        case 6:
            refuse<ProxyTTLExpiredException>("TTL expired", code);
        case 7:
            refuse<ProxyCommandNotSupportedException>("Command not supported", code);
        case 8:
            refuse<ProxyAddressNotSupportedException>("Address type not supported", code);
        default:
            refuse<ProxyException>("Unknown Error", code);
    }
}

}  // namespace qv::web
