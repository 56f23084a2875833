/*
 * Builds HTTP/1.1 request text from a Uri. The request target is cut out of the Uri's own text by
 * split_uri. The Host value is checked byte by byte and bracketed when needed. The two format
 * functions join these with header lines, each ending in CRLF, and a blank line that closes the
 * head.
 */
#include "web/client/web_client_request.hpp"

#include "core/exception.hpp"
#include "core/printable_text.hpp"
#include "web/errors.hpp"
#include "web/uri/uri_components.hpp"

namespace qv::web {

std::string request_path(const Uri& uri, bool with_query) {
    const std::string& text = uri.text();
    const UriComponents components = split_uri(text);
    std::string target(components.path.in(text));
    if (target.empty()) {
        target = "/";
    }
    // A query that is present but empty adds no '?', so the target never ends in a bare question
    // mark.
    if (with_query && components.query.present && components.query.size() > 0) {
        target += '?';
        target += components.query.in(text);
    }
    return target;
}

std::string host_header(const Uri& uri) {
    const std::string host = uri.host();
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            QV_THROW(SyntaxError, printable_text(host) + " cannot be sent as a host name.");
        }
    }
    // A colon marks the host as an IPv6 literal here: "::1" becomes "[::1]", while "example.org"
    // is returned as it is.
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string format_get_request(const Uri& uri, const std::string& user_agent,
                               const std::vector<HttpHeader>& headers) {
    std::string text = "GET " + request_path(uri, true) + " HTTP/1.1\r\n";
    text += "Connection: close\r\n";
    text += "Host: " + host_header(uri) + "\r\n";
    if (!user_agent.empty()) {
        text += "User-Agent: " + user_agent + "\r\n";
    }
    for (const HttpHeader& header : headers) {
        text += header.name + ": " + header.value + "\r\n";
    }
    text += "\r\n";
    return text;
}

std::string format_post_request(const HttpRequest& request, const char* body, std::size_t length) {
    std::string text = "POST " + request_path(request.uri(), false) + " HTTP/1.1\r\n";
    text += "Host: " + host_header(request.uri()) + "\r\n";
    text += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const HttpHeader& header : request.headers()) {
        text += header.name + ": " + header.value + "\r\n";
    }
    text += "\r\n";
    // The body is appended only when there is one, so a zero length never reads from `body`.
    if (length > 0) {
        text.append(body, length);
    }
    return text;
}

}  // namespace qv::web
