#include "web/server/web_server_connection.hpp"

#include "core/log.hpp"

#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

namespace qv::web {

ConnectionSet::Entry ConnectionSet::add(WebServerConnection* connection) {
    return connections_.insert(connections_.end(), connection);
}

void ConnectionSet::remove(Entry entry) {
    connections_.erase(entry);
    if (on_removed_) {
        on_removed_();
    }
}

bool ConnectionSet::evict_oldest_idle() {
    for (WebServerConnection* connection : connections_) {
        if (connection->is_idle()) {
            connection->abort();
            return true;
        }
    }
    return false;
}

WebServerConnection::WebServerConnection(boost::asio::io_context& io, HttpRequestHandler& handler,
                                         ConnectionSet& connections, const ServerLimits& limits)
    : strand_(io),
      socket_(io),
      handler_(handler),
      connections_(connections),
      limits_(limits),
      timer_(io),
      parser_(request_) {}

WebServerConnection::WebServerConnection(boost::asio::io_context& io, HttpRequestHandler& handler,
                                         boost::asio::ssl::context& context,
                                         ConnectionSet& connections, const ServerLimits& limits)
    : strand_(io),
      socket_(io, context),
      handler_(handler),
      connections_(connections),
      limits_(limits),
      timer_(io),
      parser_(request_) {}

WebServerConnection::~WebServerConnection() {
    if (registered_) {
        connections_.remove(entry_);
    }
}

void WebServerConnection::start() {
    entry_ = connections_.add(this);
    registered_ = true;
    if (!socket_.is_ssl()) {
        start_request();
        return;
    }
    enter(Stage::kHandshake, limits_.handshake);
    socket_.async_handshake(
        boost::asio::ssl::stream_base::server,
        in_strand([self = shared_from_this()](const boost::system::error_code& error) {
            self->handle_handshake(error);
        }));
}

bool WebServerConnection::is_idle() const {
    return stage_ == Stage::kHandshake || stage_ == Stage::kRequest || stage_ == Stage::kClosing;
}

void WebServerConnection::abort() {
    end();
}

void WebServerConnection::enter(Stage stage, std::chrono::milliseconds limit) {
    stage_ = stage;
    timer_.expires_after(limit);
    timer_.async_wait(
        in_strand([self = shared_from_this(), stage](const boost::system::error_code& error) {
            self->handle_time_limit(error, stage);
        }));
}

void WebServerConnection::handle_time_limit(const boost::system::error_code& error, Stage stage) {
    if (error == boost::asio::error::operation_aborted || stage != stage_) {
        return;
    }
    switch (stage) {
        case Stage::kHandshake:
            LogText(kLogInfo, "Connection closed: no TLS handshake in time");
            break;
        case Stage::kRequest:
            LogText(kLogInfo, "Connection closed: no complete request in time");
            break;
        case Stage::kReply:
            LogText(kLogInfo, "Connection closed: the reply was not taken in time");
            break;
        default:
            break;  // a closing peer that does not read is simply let go
    }
    end();
}

void WebServerConnection::end() {
    if (stage_ == Stage::kEnded) {
        return;
    }
    stage_ = Stage::kEnded;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.lowest_layer().close(ignored);
    if (registered_) {
        registered_ = false;
        connections_.remove(entry_);
    }
}

void WebServerConnection::handle_handshake(const boost::system::error_code& error) {
    if (stage_ == Stage::kEnded) {
        return;
    }
    if (error) {
        LogText(kLogError, error_code_text(error).c_str());
        end();
        return;
    }
    start_request();
}

void WebServerConnection::start_request() {
    enter(Stage::kRequest, limits_.request);
    start_read();
}

void WebServerConnection::start_read() {
    socket_.async_read_some(
        boost::asio::buffer(buffer_),
        in_strand(
            [self = shared_from_this()](const boost::system::error_code& error,
                                        std::size_t length) { self->handle_read(error, length); }));
}

// Only the first request of a connection is answered: bytes after it in the
// same read are ignored, and the connection closes after the reply.
void WebServerConnection::handle_read(const boost::system::error_code& error, std::size_t length) {
    if (stage_ == Stage::kEnded) {
        return;
    }
    if (error) {
        LogText(kLogError, error_code_text(error).c_str());
        end();
        return;
    }
    ParseResult parsed = kBad;
    try {
        parsed = parser_.parse(buffer_.data(), length);
    } catch (...) {
        end();  // a request target that is no URI: the I/O loop logs it
        throw;
    }
    switch (parsed) {
        case kNeedMore:
            start_read();
            return;
        case kComplete: {
            stage_ = Stage::kHandling;
            try {
                handler_.handle_request(request_, reply_);
            } catch (...) {
                end();
                throw;
            }
            break;
        }
        case kBad:
            LogText(kLogError, "Invalid header");
            reply_.set_content(bad_request_page());
            break;
    }
    reply_.prepare_headers();
    start_write();
}

void WebServerConnection::start_write() {
    enter(Stage::kReply, limits_.reply);
    ReplyBuffers buffers = reply_.to_buffers();
    // The views point into the storages; the handler keeps both alive.
    auto views = buffers.views;
    boost::asio::async_write(socket_, views,
                             in_strand([self = shared_from_this(), buffers = std::move(buffers)](
                                           const boost::system::error_code& error, std::size_t) {
                                 self->handle_write(error);
                             }));
}

void WebServerConnection::handle_write(const boost::system::error_code& error) {
    if (stage_ == Stage::kEnded) {
        return;
    }
    if (error) {
        LogText(kLogError, error_code_text(error).c_str());
        end();
        return;
    }
    start_closing();
}

// A TLS connection sends its close_notify and closes without waiting for the
// peer's: the reply is complete and its length known, so nothing the peer
// could still say matters, and a peer that never answers must hold nothing.
// Marking the peer's close_notify as received makes the shutdown end as soon
// as ours is written.
void WebServerConnection::start_closing() {
    if (!socket_.is_ssl()) {
        boost::system::error_code ignored;
        socket_.shutdown(ignored);
        end();
        return;
    }
    enter(Stage::kClosing, limits_.closing);
    SSL_set_shutdown(socket_.native_handle(), SSL_RECEIVED_SHUTDOWN);
    socket_.async_shutdown(
        in_strand([self = shared_from_this()](const boost::system::error_code&) { self->end(); }));
}

}  // namespace qv::web
