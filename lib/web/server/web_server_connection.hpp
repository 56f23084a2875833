#pragma once
// One accepted connection of a local server: (TLS handshake,) read one request,
// let the handler answer it, write the reply, close.

#include "web/http/http_parser.hpp"
#include "web/http/http_request.hpp"
#include "web/server/request_handler.hpp"
#include "web/server/web_reply.hpp"
#include "web/socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>

namespace qv::web {

class WebServerConnection : public boost::enable_shared_from_this<WebServerConnection>,
                            private boost::noncopyable {
public:
    // A plain connection.
    WebServerConnection(boost::asio::io_context& io, HttpRequestHandler& handler);
    // A TLS connection over `context`, which must outlive it.
    WebServerConnection(boost::asio::io_context& io, HttpRequestHandler& handler,
                        boost::asio::ssl::context& context);

    Socket& socket() { return socket_; }

    // Begins the connection's life once its socket is connected. Every pending
    // operation holds the connection; it goes when the last one ends.
    void start();

private:
    void handle_handshake(const boost::system::error_code& error);
    void start_read();
    void handle_read(const boost::system::error_code& error, std::size_t length);
    void start_write();
    void handle_write(const boost::system::error_code& error);

    boost::asio::io_context::strand strand_;
    Socket socket_;
    HttpRequestHandler& handler_;
    std::array<char, 8192> buffer_;
    HttpRequest request_;
    HttpParser parser_;
    WebReply reply_;
};

}  // namespace qv::web
