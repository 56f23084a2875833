#pragma once
// One accepted connection of a local server: (TLS handshake,) read one request,
// let the handler answer it (at once, or later from another thread), write the
// reply, close. Every stage but the handler's runs under a time limit, and
// nothing in it waits on the peer outside the event loop. While an answer is
// to come later, a read stays pending on the connection, so that the peer's
// leaving ends it and abandons the work for it (or, for work that is to
// outlive its peer, only closes it). The server's one thread runs all of its
// handlers, so they need no strand to keep them apart.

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
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>

namespace qv::web {

class WebServerConnection;

// The way from other threads to a server's I/O thread, closed before the
// server goes: what is handed over later is dropped then.
class ServerGate : private boost::noncopyable {
public:
    explicit ServerGate(boost::asio::io_context& io) : io_(&io) {}

    // Runs `work` on the I/O thread, unless the server has gone.
    void post(std::function<void()> work);
    void close();

private:
    std::mutex mutex_;
    boost::asio::io_context* io_;
};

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

    // Ends the oldest connection that waits for its request, is closing, or
    // was deferred beyond the bound; false when every connection is being
    // answered.
    bool evict_oldest_idle();
    // Ends every connection whose stage has outlived its time limit at `now`.
    void end_overdue(std::chrono::steady_clock::time_point now);
    // Ends every connection, those waiting for a later answer included: for a
    // server that stops, on its I/O thread, or whose I/O thread has ended.
    void end_all();
    // Ends every connection but those writing a reply already given.
    void end_all_but_replying();

    // Connections whose answer comes later, counted while it is outstanding:
    // in all, and by the share of their request.
    void add_deferred(const std::string& share);
    void remove_deferred(const std::string& share);
    std::size_t deferred() const { return deferred_; }
    std::size_t deferred_from(const std::string& share) const;
    // Those of them whose work goes on with their peer gone, counted apart.
    void add_beyond_peer() { ++beyond_peer_; }
    void remove_beyond_peer() { --beyond_peer_; }
    std::size_t beyond_peer() const { return beyond_peer_; }

private:
    std::list<WebServerConnection*> connections_;
    std::function<void()> on_removed_;
    std::size_t deferred_ = 0;
    std::size_t beyond_peer_ = 0;
    // Only shares with an answer outstanding have an entry.
    std::unordered_map<std::string, std::size_t> deferred_by_share_;
};

class WebServerConnection : public boost::enable_shared_from_this<WebServerConnection>,
                            private ReplyChannel,
                            private boost::noncopyable {
public:
    // A plain connection.
    WebServerConnection(boost::asio::io_context& io, HttpRequestHandler& handler,
                        ConnectionSet& connections, const ServerLimits& limits,
                        std::shared_ptr<ServerGate> gate);
    // A TLS connection over `context`, which must outlive it.
    WebServerConnection(boost::asio::io_context& io, HttpRequestHandler& handler,
                        boost::asio::ssl::context& context, ConnectionSet& connections,
                        const ServerLimits& limits, std::shared_ptr<ServerGate> gate);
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
    // to handshake or send its request, it was answered and is closing, or its
    // answer was deferred although the handler was told not to.
    bool is_idle() const;
    // Whether its answer was given and is being written.
    bool is_replying() const;
    // Ends the connection at once: its socket closes and it leaves the server's
    // connections; pending operations end as aborted, and an answer still to
    // come finds it gone, its work abandoned.
    void abort();
    // Whether the current stage has outlived its time limit at `now`.
    bool is_overdue(std::chrono::steady_clock::time_point now) const { return now >= deadline_; }
    // Ends a stage that has outlived its time limit.
    void end_overdue();

    // On the I/O thread: the deferred answer has come (see ReplyChannel).
    void finish(WebReply reply);
    void finish_failed(std::exception_ptr error);

private:
    // What a complete read left the connection with.
    enum class Taken { kNeedMore, kReplyReady, kAnsweredLater };
    // kAnswered: the later answer came while the peer was watched; it is
    // written once that read has stopped.
    enum class Stage {
        kAccepted,
        kHandshake,
        kRequest,
        kHandling,
        kAnswered,
        kReply,
        kClosing,
        kEnded
    };

    LaterReply defer() override;
    bool may_defer() const override { return room_to_defer() == Room::kFree; }
    Room room_to_defer() const override;
    void count_in_share(std::string share) override;
    LaterReply defer_beyond_peer() override;
    Room room_to_defer_beyond_peer() const override;
    // The share the request counts in: named by the handler, else the site of its page.
    const std::string& share() const;
    // Work deferred beyond its peer, whose peer has gone: it gives its place
    // among the answers that wait up for one apart, while there is one.
    void leave_for_beyond_peer_place();

    void handle_handshake(const boost::system::error_code& error);
    void start_request();
    void start_read();
    void handle_read(const boost::system::error_code& error, std::size_t length);
    // Feeds `length` bytes of the buffer to the parser; once the request is
    // complete (or bad) lets the handler answer and prepares the reply, unless
    // the handler answers later.
    Taken take(std::size_t length);
    // Answers a CORS preflight itself: the headers every reply carries and no
    // body. True when `request_` is one.
    bool answer_preflight();
    // Hands the descriptor of start_plain to the event loop; false when that failed.
    bool join_event_loop();
    // While the answer is to come: reads what the peer sends, to drop it, and
    // learns of its leaving (end of stream, reset), which ends the connection.
    void watch_peer();
    void handle_watch(const boost::system::error_code& error);
    // The answer that was to come later came, or never will: the connection
    // no longer counts against the server's bound on deferred answers.
    void end_deferral();
    void start_write();
    void write(ReplyBuffers buffers);
    void handle_write(const boost::system::error_code& error);
    void start_closing();
    // Enters `stage` with a time limit of `limit` for it. The server's sweep
    // (ConnectionSet::end_overdue) enforces the limits of all its connections,
    // so that no stage arms or cancels a timer of its own.
    void enter(Stage stage, std::chrono::milliseconds limit);
    // Closes the socket and leaves the server's connections; an answer still
    // to come is abandoned.
    void end();
    // Lets go of the request, whose body may be large.
    void release_request();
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
    std::shared_ptr<ServerGate> gate_;
    // Keeps the connection while its handler's answer is still to come, also
    // between two reads of the watch on its peer.
    boost::shared_ptr<WebServerConnection> waiting_self_;
    // An answer is outstanding (defer() was called and neither answer nor
    // failure has come), and whether it was deferred beyond the bound.
    bool deferred_ = false;
    bool over_bound_ = false;
    // The share of the request, once known; a deferred answer stays counted
    // in it.
    mutable std::optional<std::string> share_;
    // The outstanding answer holds a place apart from those that wait.
    bool beyond_peer_place_ = false;
    // The work goes on when the peer leaves (defer_beyond_peer), and the peer
    // has left: the answer has nowhere to go.
    bool outlives_peer_ = false;
    bool peer_gone_ = false;
    // Shared with the answer's handle: requested when the connection ends
    // before the answer came.
    std::stop_source abandoned_{std::nostopstate};
    // A read of the watch on the peer is pending.
    bool watching_ = false;
    std::array<char, 8192> buffer_;
    HttpRequest request_;
    HttpParser parser_;
    WebReply reply_;
};

}  // namespace qv::web
