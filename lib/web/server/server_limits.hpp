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
    // Of those, what the requests of one share may hold at once: by default a
    // share is the site of the page (see ReplyChannel::count_in_share), as a
    // web server caps the connections of one address, so that a site whose
    // pages call from many host names, schemes and ports still leaves other
    // sites' calls room to wait.
    std::size_t deferred_per_share = 16;
    // Answers deferred beyond their peer (ReplyChannel::defer_beyond_peer)
    // whose peer has gone and whose work goes on, held apart from the places
    // above: a program that hands work over and leaves holds none of the
    // places of callers that wait, and only a few such at once.
    std::size_t beyond_peer = 4;
};

}  // namespace qv::web
