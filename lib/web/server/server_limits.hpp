#pragma once
// What one peer may take of a local server: time for each stage of its
// connection and a share of the connections. A browser on the same machine
// never comes near any of these; a peer that does is cut off so that it holds
// nobody else up.

#include <chrono>
#include <cstddef>

namespace qv::web {

struct ServerLimits {
    // The TLS handshake, from accept.
    std::chrono::milliseconds handshake{std::chrono::seconds(10)};
    // The whole request, from the moment the server starts reading it.
    std::chrono::milliseconds request{std::chrono::seconds(30)};
    // Writing the reply.
    std::chrono::milliseconds reply{std::chrono::seconds(30)};
    // Sending our TLS closing message after the reply.
    std::chrono::milliseconds closing{std::chrono::seconds(2)};
    // Open connections. At the cap the connection that has waited longest for
    // its request (or was answered and is closing) makes room for a new one;
    // when every connection is being answered, accepting pauses until one ends.
    std::size_t connections = 256;
    // Answers outstanding at once (ReplyChannel::defer), well below the cap:
    // the connections beyond them are left to requests answered at once and to
    // those waiting for their request, which can be let go to make room, so a
    // new request always finds a connection within one reply's time.
    std::size_t deferred = 64;
    // Of those, what the requests of one origin may hold at once (their Origin
    // header, or the lack of one, names it), as a web server caps the
    // connections of one address: a page that calls from many host names at
    // once still leaves the others' calls room to wait.
    std::size_t deferred_per_origin = 16;
};

}  // namespace qv::web
