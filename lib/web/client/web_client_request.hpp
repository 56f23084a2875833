#pragma once
// The request texts the client sends: a GET with its query, and a POST of a
// body with the request's own headers.

#include "web/http/http_request.hpp"
#include "web/uri/uri.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace qv::web {

// The request target as written in the Uri, never decoded (a "%26" in the query
// must not turn into a separator); "/" when the path is empty.
std::string request_path(const Uri& uri, bool with_query);

// The host as it goes on the wire in a Host header or a CONNECT line: without a
// port, an IPv6 literal in brackets. The host is percent-decoded, so a host that
// decodes to control characters or blanks (which would add lines to the request)
// throws SyntaxError.
std::string host_header(const Uri& uri);

// "GET <path>[?<query>] HTTP/1.1", "Connection: close", "Host", a
// "User-Agent" when one is given, then `headers` in their order (the
// program's own, never text from outside).
std::string format_get_request(const Uri& uri, const std::string& user_agent,
                               const std::vector<HttpHeader>& headers = {});

// "POST <path> HTTP/1.1", "Host", "Content-Length", the request's headers in
// their order, then the body bytes unchanged. The query and the request's own
// content are not sent.
std::string format_post_request(const HttpRequest& request, const char* body, std::size_t length);

}  // namespace qv::web
