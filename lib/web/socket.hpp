#pragma once
// One stream for the web layer's reads and writes: a plain TCP socket or a TLS
// stream over one, behind the same operations, and the text under which the web
// layer logs an error code.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace qv::web {

class Socket : private boost::noncopyable {
public:
    using TcpSocket = boost::asio::ip::tcp::socket;
    using TlsStream = boost::asio::ssl::stream<TcpSocket>;
    using executor_type = TcpSocket::executor_type;

    // How long `shutdown` waits for the peer's side of the TLS closing exchange.
    static constexpr std::chrono::milliseconds kTlsShutdownLimit{2000};

    // A plain TCP socket.
    explicit Socket(boost::asio::io_context& io);
    // A TLS stream over a new TCP socket; `context` must outlive the socket.
    Socket(boost::asio::io_context& io, boost::asio::ssl::context& context);

    bool is_ssl() const { return tls_ != nullptr; }

    // The TCP socket under the stream: target of accept, connect and close.
    TcpSocket& lowest_layer() { return tls_ ? tls_->next_layer() : *tcp_; }
    executor_type get_executor() { return lowest_layer().get_executor(); }

    // The OpenSSL connection of the TLS stream; null for a plain socket.
    SSL* native_handle() { return tls_ ? tls_->native_handle() : nullptr; }

    // Sends `host` as the TLS server name. An IP literal is not a server name
    // and is never sent; a plain socket ignores the call.
    void set_server_name(const std::string& host);

    // Starts the TLS handshake in the given role. Throws std::invalid_argument
    // "Not an SSL socket." on a plain socket, before anything starts.
    template <class Handler>
    void async_handshake(boost::asio::ssl::stream_base::handshake_type type, Handler&& handler) {
        if (!tls_) {
            throw std::invalid_argument("Not an SSL socket.");
        }
        tls_->async_handshake(type, std::forward<Handler>(handler));
    }

    // Starts the TLS closing exchange: our close_notify, then the peer's unless
    // the connection already counts it as received. Throws std::invalid_argument
    // "Not an SSL socket." on a plain socket.
    template <class Handler>
    void async_shutdown(Handler&& handler) {
        if (!tls_) {
            throw std::invalid_argument("Not an SSL socket.");
        }
        tls_->async_shutdown(std::forward<Handler>(handler));
    }

    // Handlers receive (error code, bytes transferred).
    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (tls_) {
            tls_->async_read_some(buffers, std::forward<Handler>(handler));
        } else {
            tcp_->async_read_some(buffers, std::forward<Handler>(handler));
        }
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (tls_) {
            tls_->async_write_some(buffers, std::forward<Handler>(handler));
        } else {
            tcp_->async_write_some(buffers, std::forward<Handler>(handler));
        }
    }

    // TLS: the closing exchange (our close_notify, then the peer's) on the calling
    // thread, given up with `timed_out` once kTlsShutdownLimit has passed so that a
    // silent peer cannot hold the thread. Plain: shutdown of both directions.
    // Failures come back in `error`, never as an exception.
    void shutdown(boost::system::error_code& error);

private:
    void shutdown_tls(boost::system::error_code& error);

    std::unique_ptr<TlsStream> tls_;
    std::unique_ptr<TcpSocket> tcp_;
};

// The text under which an error code is logged: the OpenSSL error string for
// errors of the TLS category, otherwise "<category>:<value>" (e.g. "system:104").
std::string error_code_text(const boost::system::error_code& error);

// error_code_text followed by the code's own message where that adds to it
// ("system:111 Connection refused"): what a failure carries as its ErrorCode.
std::string error_code_description(const boost::system::error_code& error);

// "address:port" of an endpoint, an IPv6 address in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace qv::web
