#pragma once
// What a local server calls for every complete request it reads.

#include "web/http/http_request.hpp"
#include "web/server/web_reply.hpp"

#include <boost/core/noncopyable.hpp>

namespace qv::web {

class HttpRequestHandler : private boost::noncopyable {
public:
    virtual ~HttpRequestHandler() = default;

    // Fills `reply` (content and the request's Uri). Called on the server's I/O
    // thread; handlers shared by several servers are called from each of their
    // threads. The result is not used by the server.
    virtual bool handle_request(const HttpRequest& request, WebReply& reply) = 0;
};

}  // namespace qv::web
