#pragma once
// A client of a plain or a TLS local server, for tests that take the same steps
// over both.

#include "web/server/loopback_client.hpp"
#include "web/server/tls_peer.hpp"

#include <memory>
#include <string>

namespace qv::web::test {

class ServerPeer {
public:
    // Connects (and for TLS handshakes) at once.
    ServerPeer(unsigned short port, bool tls) {
        if (tls) {
            tls_ = std::make_unique<TlsPeer>(port);
        } else {
            plain_ = std::make_unique<LoopbackClient>(port);
        }
    }

    void send(const std::string& bytes) { tls_ ? tls_->send(bytes) : plain_->send(bytes); }
    std::string read_to_end() { return tls_ ? tls_->read_to_end() : plain_->read_to_end(); }
    std::string exchange(const std::string& request) {
        send(request);
        return read_to_end();
    }
    // Ends the stream (TLS: after the closing message), as a page that gives up.
    void close() { tls_ ? tls_->close() : plain_->close(); }
    // Ends the connection with a reset.
    void reset() { tls_ ? tls_->reset() : plain_->reset(); }

private:
    std::unique_ptr<TlsPeer> tls_;
    std::unique_ptr<LoopbackClient> plain_;
};

}  // namespace qv::web::test
