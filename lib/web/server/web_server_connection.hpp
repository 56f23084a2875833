#pragma once
// One accepted connection of a local server: (TLS handshake,) read one request,
// let the handler answer it, write the reply, close. Every stage runs under a
// time limit, and nothing in it waits on the peer outside the event loop. The
// server's one thread runs all of its handlers, so they need no strand to keep
// them apart.

#include "web/http/http_parser.hpp"
#include "web/http/http_request.hpp"
#include "web/server/request_handler.hpp"
#include "web/server/server_limits.hpp"
#include "web/server/web_reply.hpp"
#include "web/socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <utility>

namespace qv::web {

class WebServerConnection;

// The open connections of one server, oldest first. Used on the server's I/O
// thread only; it must outlive every connection it holds.
class ConnectionSet : private boost::noncopyable {
public:
    using Entry = std::list<WebServerConnection*>::iterator;

    // `on_removed` is called after a connection left the set.
    explicit ConnectionSet(std::function<void()> on_removed) : on_removed_(std::move(on_removed)) {}
    // No more calls: the owner is going.
    void forget_owner() { on_removed_ = nullptr; }

    Entry add(WebServerConnection* connection);
    void remove(Entry entry);
    std::size_t size() const { return connections_.size(); }

    // Ends the oldest connection that waits for its request or is closing;
    // false when every connection is being answered.
    bool evict_oldest_idle();
    // Ends every connection whose stage has outlived its time limit at `now`.
    void end_overdue(std::chrono::steady_clock::time_point now);

private:
    std::list<WebServerConnection*> connections_;
    std::function<void()> on_removed_;
};

class WebServerConnection : public boost::enable_shared_from_this<WebServerConnection>,
                            private boost::noncopyable {
public:
    // A plain connection.
    WebServerConnection(boost::asio::io_context& io, HttpRequestHandler& handler,
                        ConnectionSet& connections, const ServerLimits& limits);
    // A TLS connection over `context`, which must outlive it.
    WebServerConnection(boost::asio::io_context& io, HttpRequestHandler& handler,
                        boost::asio::ssl::context& context, ConnectionSet& connections,
                        const ServerLimits& limits);
    ~WebServerConnection();

    Socket& socket() { return socket_; }

    // Begins the connection's life once its socket is connected, and joins the
    // server's connections. Every pending operation holds the connection; it
    // goes when the last one ends.
    void start();
    // Begins the life of a plain connection just accepted as `descriptor`
    // (non-blocking), before the event loop knows of it: a request that has
    // already arrived whole is answered at once with plain calls, and only a
    // connection that would have to wait is handed to the event loop.
    void start_plain(int descriptor);

    // Whether the connection may be ended to make room: it waits for the peer
    // to handshake or send its request, or it was answered and is closing.
    bool is_idle() const;
    // Ends the connection at once: its socket closes and it leaves the server's
    // connections; pending operations end as aborted.
    void abort();
    // Whether the current stage has outlived its time limit at `now`.
    bool is_overdue(std::chrono::steady_clock::time_point now) const { return now >= deadline_; }
    // Ends a stage that has outlived its time limit.
    void end_overdue();

private:
    enum class Stage { kAccepted, kHandshake, kRequest, kHandling, kReply, kClosing, kEnded };

    void handle_handshake(const boost::system::error_code& error);
    void start_request();
    void start_read();
    void handle_read(const boost::system::error_code& error, std::size_t length);
    // Feeds `length` bytes of the buffer to the parser; once the request is
    // complete (or bad) lets the handler answer and prepares the reply: true
    // then, false while more is needed.
    bool take(std::size_t length);
    // Hands the descriptor of start_plain to the event loop; false when that failed.
    bool join_event_loop();
    void start_write();
    void write(ReplyBuffers buffers);
    void handle_write(const boost::system::error_code& error);
    void start_closing();
    // Enters `stage` with a time limit of `limit` for it. The server's sweep
    // (ConnectionSet::end_overdue) enforces the limits of all its connections,
    // so that no stage arms or cancels a timer of its own.
    void enter(Stage stage, std::chrono::milliseconds limit);
    // Closes the socket and leaves the server's connections.
    void end();
    // Logs why the connection cannot go on, then ends it.
    void end_on(const boost::system::error_code& error);
    // Whether the stage an asynchronous operation finished with `error` may go
    // on: not once the connection has ended meanwhile, nor after an error,
    // which ends it.
    bool goes_on_after(const boost::system::error_code& error);

    Socket socket_;
    HttpRequestHandler& handler_;
    ConnectionSet& connections_;
    const ServerLimits& limits_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    Stage stage_ = Stage::kAccepted;
    int descriptor_ = -1;  // a plain connection the event loop does not know yet
    bool registered_ = false;
    ConnectionSet::Entry entry_;
    std::array<char, 8192> buffer_;
    HttpRequest request_;
    HttpParser parser_;
    WebReply reply_;
};

}  // namespace qv::web
