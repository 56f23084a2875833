#include "web/proxy/proxy_http.hpp"

#include "core/log.hpp"
#include "core/printable_text.hpp"
#include "web/client/web_client_request.hpp"
#include "web/errors.hpp"
#include "web/socket.hpp"

#include <boost/format.hpp>

namespace qv::web {
namespace {

// A proxy's answer head is a status line and a few headers; one that never
// ends is not an answer.
constexpr std::size_t kMaxAnswerHead = 16 * 1024;

}  // namespace

std::string format_connect_request(const Uri& target) {
    return (boost::format("CONNECT %1%:%2% HTTP/1.0\r\n\r\n") % host_header(target) %
            target_port(target))
        .str();
}

void read_until(ProxyChannel& channel, const std::string& delimiter, std::string& out,
                std::size_t limit) {
    while (!out.ends_with(delimiter)) {
        if (out.size() >= limit) {
            QV_THROW_OBJECT(failure_at(read_error(), "read from proxy", channel.peer()),
                            "answer longer than " + std::to_string(limit) + " bytes");
        }
        out.push_back(static_cast<char>(receive_or_throw<read_error>(channel, 1).front()));
    }
}

void HttpProxy::connect(ProxyChannel& channel, const ProxySetting&, const Uri& target) {
    send_request(channel, format_connect_request(target));
    read_response(channel);
}

void HttpProxy::send_request(ProxyChannel& channel, const std::string& request) {
    send_or_throw<write_error>(channel, request);
}

void HttpProxy::read_response(ProxyChannel& channel) {
    std::string head;
    read_until(channel, "\r\n\r\n", head, kMaxAnswerHead);
    head.resize(head.size() - 4);
    // "HTTP/1.x 2.." : the status code's first digit sits at index 9.
    if (head.size() > 11 && head[9] == '2') {
        return;
    }
    // The head is the proxy's text: escaped, it can neither end the log line nor forge another.
    const std::string printable = printable_text(head);
    LogFormat(kLogInfo, "HTTP proxy connection failed: %s", printable);
    QV_THROW_OBJECT(failure_at(connect_error(), "proxy CONNECT", channel.peer()),
                    printable.substr(0, printable.find("\\r\\n")));
}

}  // namespace qv::web
