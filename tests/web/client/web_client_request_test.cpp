/*
 * Checks the exact text that format_get_request, format_post_request and host_header build, byte
 * for byte. GET keeps the path and query as written, with percent escapes left encoded, and drops
 * an empty query and any fragment. It sends Connection: close and Host before an optional
 * User-Agent. POST drops the query, keeps the caller's headers in order after Host and
 * Content-Length, and sends the given bytes rather than the request's own content.
 */
#include "web/client/web_client_request.hpp"

#include "web/errors.hpp"

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>

#include <string>
#include <vector>

namespace qv::web {
namespace {

TEST(WebClientRequest, GetSendsTargetAsWrittenAndHostWithoutPort) {
    const std::string base = "http://127.0.0.1:8080";
    struct Case {
        std::string uri;
        std::string request_line;
    };
    // The "/p%0D%0AX:%201" case keeps the encoded CR LF as text, so it cannot split the request
    // line into a second header.
    const std::vector<Case> cases = {
        {base + "/a/b?x=1", "GET /a/b?x=1 HTTP/1.1"},
        {base, "GET / HTTP/1.1"},
        {base + "?q=1", "GET /?q=1 HTTP/1.1"},
        {base + "/a%20b?k=%26v&w=%3D", "GET /a%20b?k=%26v&w=%3D HTTP/1.1"},
        {base + "/p%0D%0AX:%201", "GET /p%0D%0AX:%201 HTTP/1.1"},
        {base + "/p?", "GET /p HTTP/1.1"},
        {base + "/p#fragment", "GET /p HTTP/1.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_get_request(Uri(c.uri), ""),
                  c.request_line + "\r\nConnection: close\r\nHost: 127.0.0.1\r\n\r\n")
            << c.uri;
    }
    EXPECT_EQ(
        format_get_request(Uri(base + "/u"), "Agent/1.0"),
        "GET /u HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1\r\nUser-Agent: Agent/1.0\r\n\r\n");
}

TEST(WebClientRequest, PostSendsHeadersInOrderAndBodyUnchanged) {
    // The port 8443 must vanish from Host, and the query "not=sent" must be absent from the POST
    // request line, unlike the GET cases above.
    HttpRequest request(Uri("https://service.test:8443/v5/authenticate?not=sent"));
    request.headers().push_back({"Authorization", "Basic eA=="});
    request.headers().push_back({"Content-Type", "application/json"});
    request.set_content("ignored");
    // The body holds a NUL, a CR LF and a 0xff byte, so its length of 10 is given explicitly, and
    // Content-Length must count raw bytes.
    const std::string body("{\"a\":\0\r\n\xff}", 10);
    EXPECT_EQ(format_post_request(request, body.data(), body.size()),
              "POST /v5/authenticate HTTP/1.1\r\nHost: service.test\r\nContent-Length: 10\r\n"
              "Authorization: Basic eA==\r\nContent-Type: application/json\r\n\r\n" +
                  body);
    // A null pointer with length zero yields an empty body and "Content-Length: 0".
    EXPECT_EQ(format_post_request(HttpRequest(Uri("http://h")), nullptr, 0),
              "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
}

TEST(WebClientRequest, HostGoesOnTheWireWithoutPortAndIpv6InBrackets) {
    EXPECT_EQ(host_header(Uri("https://service.test:8443/")), "service.test");
    EXPECT_EQ(host_header(Uri("https://[::1]:8443/")), "[::1]");
    // host_header decodes percent escapes, so %41 becomes "A".
    EXPECT_EQ(host_header(Uri("https://%41b/")), "Ab");
    // A host that decodes to bytes which would end the line or the request.
    for (const char* host : {"a%0D%0AX:%201", "a%20b", "a%00", "a%7F"}) {
        // After decoding, CR, LF, space, NUL and DEL are each refused with a SyntaxError.
        EXPECT_THROW(host_header(Uri(std::string("https://") + host + "/")), SyntaxError) << host;
    }
    // The refusal names the host without the line break it would have sent.
    try {
        host_header(Uri("https://a%0D%0AX/"));
    } catch (const SyntaxError& error) {
        // In the message, CR and LF appear as the two-character escapes \r and \n, so the log line
        // stays whole.
        EXPECT_EQ(*boost::get_error_info<qv::ErrorMessage>(error),
                  "a\\r\\nX cannot be sent as a host name.");
    }
}

}  // namespace
}  // namespace qv::web
