#pragma once
// The exact bytes of a reply carrying the JSON body "{}": the fixed status line
// and the seven headers in their order. Both the reply writer and the servers
// must produce them.

namespace qv::web::test {

inline constexpr char kExpectedJsonReply[] =
    "HTTP/1.0 200 OK\r\n"
    "Pragma: no-cache\r\n"
    "Cache-Control: no-cache\r\n"
    "Content-Length: 2\r\n"
    "Content-Type: application/json\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Access-Control-Allow-Methods: *\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "\r\n"
    "{}";

}  // namespace qv::web::test
