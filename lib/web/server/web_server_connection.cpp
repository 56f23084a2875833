#include "web/server/web_server_connection.hpp"

#include "core/log.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

namespace qv::web {

WebServerConnection::WebServerConnection(boost::asio::io_context& io, HttpRequestHandler& handler)
    : strand_(io), socket_(io), handler_(handler), parser_(request_) {}

WebServerConnection::WebServerConnection(boost::asio::io_context& io, HttpRequestHandler& handler,
                                         boost::asio::ssl::context& context)
    : strand_(io), socket_(io, context), handler_(handler), parser_(request_) {}

void WebServerConnection::start() {
    if (!socket_.is_ssl()) {
        start_read();
        return;
    }
    socket_.async_handshake(
        boost::asio::ssl::stream_base::server,
        boost::asio::bind_executor(
            strand_, [self = shared_from_this()](const boost::system::error_code& error) {
                self->handle_handshake(error);
            }));
}

void WebServerConnection::handle_handshake(const boost::system::error_code& error) {
    if (error) {
        LogText(kLogError, error_code_text(error).c_str());
        return;
    }
    start_read();
}

void WebServerConnection::start_read() {
    socket_.async_read_some(
        boost::asio::buffer(buffer_),
        boost::asio::bind_executor(
            strand_,
            [self = shared_from_this()](const boost::system::error_code& error,
                                        std::size_t length) { self->handle_read(error, length); }));
}

// Only the first request of a connection is answered: bytes after it in the
// same read are ignored, and the connection closes after the reply.
void WebServerConnection::handle_read(const boost::system::error_code& error, std::size_t length) {
    if (error) {
        LogText(kLogError, error_code_text(error).c_str());
        return;
    }
    switch (parser_.parse(buffer_.data(), length)) {
        case kNeedMore:
            start_read();
            return;
        case kComplete:
            handler_.handle_request(request_, reply_);
            break;
        case kBad:
            LogText(kLogError, "Invalid header");
            reply_.set_content(bad_request_page());
            break;
    }
    reply_.prepare_headers();
    start_write();
}

void WebServerConnection::start_write() {
    ReplyBuffers buffers = reply_.to_buffers();
    // The views point into the storages; the handler keeps both alive.
    auto views = buffers.views;
    boost::asio::async_write(socket_, views,
                             boost::asio::bind_executor(
                                 strand_, [self = shared_from_this(), buffers = std::move(buffers)](
                                              const boost::system::error_code& error, std::size_t) {
                                     self->handle_write(error);
                                 }));
}

void WebServerConnection::handle_write(const boost::system::error_code& error) {
    if (error) {
        LogText(kLogError, error_code_text(error).c_str());
        return;
    }
    boost::system::error_code ignored;
    socket_.shutdown(ignored);
    socket_.lowest_layer().close();
}

}  // namespace qv::web
