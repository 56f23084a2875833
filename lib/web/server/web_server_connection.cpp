#include "web/server/web_server_connection.hpp"

#include "core/host_name.hpp"
#include "core/log.hpp"
#include "platform/system/socket.hpp"

#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/weak_ptr.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qv::web {

namespace {

// The later answer of one request, on its way back to the connection's I/O
// thread. It holds the connection only weakly: a connection the server ended
// meanwhile is let go, and the answer with it.
class ConnectionAnswer : public LaterReply::Target {
public:
    ConnectionAnswer(std::shared_ptr<ServerGate> gate,
                     boost::weak_ptr<WebServerConnection> connection, std::stop_source abandoned)
        : gate_(std::move(gate)),
          connection_(std::move(connection)),
          abandoned_(std::move(abandoned)) {}

    // A handler that dropped every copy without answering would otherwise
    // leave the connection waiting for ever.
    ~ConnectionAnswer() override {
        if (!given_.exchange(true)) {
            send_failure(std::make_exception_ptr(
                std::runtime_error("the request handler left the request unanswered")));
        }
    }

    void answer(WebReply reply) override {
        if (given_.exchange(true)) {
            return;
        }
        gate_->post([connection = connection_, reply = std::move(reply)]() mutable {
            if (const auto alive = connection.lock()) {
                alive->finish(std::move(reply));
            }
        });
    }

    void fail(std::exception_ptr error) override {
        if (!given_.exchange(true)) {
            send_failure(std::move(error));
        }
    }

private:
    void send_failure(std::exception_ptr error) {
        gate_->post([connection = connection_, error = std::move(error)] {
            if (const auto alive = connection.lock()) {
                alive->finish_failed(error);
            }
        });
    }

    std::stop_token abandoned() const override { return abandoned_.get_token(); }

    std::shared_ptr<ServerGate> gate_;
    boost::weak_ptr<WebServerConnection> connection_;
    std::atomic<bool> given_{false};
    const std::stop_source abandoned_;  // requested by the connection
};

std::optional<std::string_view> header_text(const boost::optional<std::string>& header) {
    return header ? std::optional<std::string_view>(*header) : std::nullopt;
}

}  // namespace

void ServerGate::post(std::function<void()> work) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (io_ != nullptr) {
        boost::asio::post(*io_, std::move(work));
    }
}

void ServerGate::close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    io_ = nullptr;
}

void ConnectionSet::add_deferred(const std::string& share) {
    ++deferred_;
    ++deferred_by_share_[share];
}

void ConnectionSet::remove_deferred(const std::string& share) {
    --deferred_;
    const auto found = deferred_by_share_.find(share);
    if (found != deferred_by_share_.end() && --found->second == 0) {
        deferred_by_share_.erase(found);
    }
}

std::size_t ConnectionSet::deferred_from(const std::string& share) const {
    const auto found = deferred_by_share_.find(share);
    return found == deferred_by_share_.end() ? 0 : found->second;
}

ConnectionSet::Entry ConnectionSet::add(WebServerConnection* connection) {
    return connections_.insert(connections_.end(), connection);
}

void ConnectionSet::remove(Entry entry) {
    connections_.erase(entry);
    if (on_removed_) {
        on_removed_();
    }
}

void ConnectionSet::end_overdue(std::chrono::steady_clock::time_point now) {
    // Collected first: ending a connection takes it out of the list.
    std::vector<WebServerConnection*> overdue;
    for (WebServerConnection* connection : connections_) {
        if (connection->is_overdue(now)) {
            overdue.push_back(connection);
        }
    }
    for (WebServerConnection* connection : overdue) {
        connection->end_overdue();
    }
}

void ConnectionSet::end_all() {
    const std::vector<WebServerConnection*> open(connections_.begin(), connections_.end());
    for (WebServerConnection* connection : open) {
        connection->abort();
    }
}

void ConnectionSet::end_all_but_replying() {
    std::vector<WebServerConnection*> ending;
    std::copy_if(connections_.begin(), connections_.end(), std::back_inserter(ending),
                 [](const WebServerConnection* connection) { return !connection->is_replying(); });
    for (WebServerConnection* connection : ending) {
        connection->abort();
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
                                         ConnectionSet& connections, const ServerLimits& limits,
                                         std::shared_ptr<ServerGate> gate)
    : socket_(io),
      handler_(handler),
      connections_(connections),
      limits_(limits),
      gate_(std::move(gate)),
      parser_(request_, [this](const HttpRequest& head) { return handler_.reads_body(head); }) {}

WebServerConnection::WebServerConnection(boost::asio::io_context& io, HttpRequestHandler& handler,
                                         boost::asio::ssl::context& context,
                                         ConnectionSet& connections, const ServerLimits& limits,
                                         std::shared_ptr<ServerGate> gate)
    : socket_(io, context),
      handler_(handler),
      connections_(connections),
      limits_(limits),
      gate_(std::move(gate)),
      parser_(request_, [this](const HttpRequest& head) { return handler_.reads_body(head); }) {}

WebServerConnection::~WebServerConnection() {
    if (deferred_) {
        end_deferral();
        abandoned_.request_stop();
    }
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
    socket_.async_handshake(boost::asio::ssl::stream_base::server,
                            [self = shared_from_this()](const boost::system::error_code& error) {
                                self->handle_handshake(error);
                            });
}

void WebServerConnection::start_plain(int descriptor) {
    descriptor_ = descriptor;
    entry_ = connections_.add(this);
    registered_ = true;
    enter(Stage::kRequest, limits_.request);
    // Most requests are there by the time their connection is accepted; they
    // need neither a registration with the event loop nor a wait.
    std::error_code error;
    const long received =
        platform::receive_available(descriptor_, buffer_.data(), buffer_.size(), error);
    if (received < 0 && error == std::errc::operation_would_block) {
        if (join_event_loop()) {
            start_read();
        }
        return;
    }
    if (received <= 0) {
        handle_read(received == 0 ? boost::system::error_code(boost::asio::error::eof)
                                  : boost::system::error_code(error.value(),
                                                              boost::system::system_category()),
                    0);
        return;
    }
    switch (take(static_cast<std::size_t>(received))) {
        case Taken::kNeedMore:
            if (join_event_loop()) {
                start_read();
            }
            return;
        case Taken::kAnsweredLater:
            // The answer comes through the event loop.
            if (join_event_loop()) {
                watch_peer();
            }
            return;
        case Taken::kReplyReady:
            break;
    }
    const ReplyBuffers buffers = reply_.to_buffers();  // the head, then the content
    const boost::asio::const_buffer& head = buffers.views.at(0);
    const boost::asio::const_buffer& content = buffers.views.at(1);
    const std::array<platform::ByteRange, 2> ranges{
        {{head.data(), head.size()}, {content.data(), content.size()}}};
    const std::size_t total = head.size() + content.size();
    const long sent = platform::send_available(descriptor_, ranges.data(), ranges.size(), error);
    if (sent >= 0 && static_cast<std::size_t>(sent) == total) {
        end();
        return;
    }
    if (sent < 0 && error != std::errc::operation_would_block) {
        handle_write(boost::system::error_code(error.value(), boost::system::system_category()));
        return;
    }
    // The socket took only part: the rest goes through the event loop, from
    // the same storages.
    ReplyBuffers remainder;
    remainder.storages = buffers.storages;
    std::size_t skip = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    for (const boost::asio::const_buffer& view : buffers.views) {
        const std::size_t dropped = std::min(skip, view.size());
        remainder.views.push_back(view + dropped);
        skip -= dropped;
    }
    if (join_event_loop()) {
        enter(Stage::kReply, limits_.reply);
        write(std::move(remainder));
    }
}

bool WebServerConnection::join_event_loop() {
    boost::system::error_code error;
    socket_.lowest_layer().assign(boost::asio::ip::tcp::v4(), descriptor_, error);
    if (error) {
        end_on(error);
        return false;
    }
    descriptor_ = -1;
    return true;
}

bool WebServerConnection::is_idle() const {
    return stage_ == Stage::kHandshake || stage_ == Stage::kRequest || stage_ == Stage::kClosing ||
           (deferred_ && over_bound_);
}

bool WebServerConnection::is_replying() const {
    return stage_ == Stage::kAnswered || stage_ == Stage::kReply;
}

void WebServerConnection::abort() {
    // Released when this call returns, not while the connection still ends.
    const auto waiting = std::move(waiting_self_);
    end();
}

const std::string& WebServerConnection::share() const {
    if (!share_) {
        share_ = site_of_caller(header_text(request_.get_header("Origin")),
                                header_text(request_.get_header("Referer")));
    }
    return *share_;
}

void WebServerConnection::count_in_share(std::string share) {
    if (!deferred_) {
        share_ = std::move(share);
    }
}

WebServerConnection::Room WebServerConnection::room_to_defer() const {
    if (connections_.deferred() >= limits_.deferred) {
        return Room::kServerFull;
    }
    if (connections_.deferred_from(share()) >= limits_.deferred_per_share) {
        return Room::kShareFull;
    }
    return Room::kFree;
}

WebServerConnection::Room WebServerConnection::room_to_defer_beyond_peer() const {
    if (connections_.beyond_peer() >= limits_.beyond_peer) {
        return Room::kBeyondPeerFull;
    }
    return room_to_defer();
}

LaterReply WebServerConnection::defer() {
    if (!deferred_) {
        over_bound_ = !may_defer();
        deferred_ = true;
        connections_.add_deferred(share());
        abandoned_ = std::stop_source();
    }
    waiting_self_ = shared_from_this();
    return LaterReply(std::make_shared<ConnectionAnswer>(gate_, waiting_self_, abandoned_));
}

LaterReply WebServerConnection::defer_beyond_peer() {
    const bool over_bound = !deferred_ && room_to_defer_beyond_peer() != Room::kFree;
    LaterReply later = defer();
    over_bound_ = over_bound_ || over_bound;
    outlives_peer_ = true;
    return later;
}

void WebServerConnection::leave_for_beyond_peer_place() {
    if (deferred_ && !beyond_peer_place_ && connections_.beyond_peer() < limits_.beyond_peer) {
        connections_.remove_deferred(share());
        connections_.add_beyond_peer();
        beyond_peer_place_ = true;
    }
}

void WebServerConnection::end_deferral() {
    if (deferred_) {
        deferred_ = false;
        if (beyond_peer_place_) {
            beyond_peer_place_ = false;
            connections_.remove_beyond_peer();
        } else {
            connections_.remove_deferred(share());
        }
    }
}

void WebServerConnection::finish(WebReply reply) {
    const auto waiting = std::move(waiting_self_);
    if (stage_ != Stage::kHandling) {
        return;  // ended meanwhile: the page has gone
    }
    end_deferral();
    if (peer_gone_) {
        end();  // the work has ended; nobody is there to read its answer
        return;
    }
    reply_ = std::move(reply);
    reply_.prepare_headers();
    if (!watching_) {
        start_write();
        return;
    }
    // The watch reads the stream the reply goes to; one operation at a time
    // keeps a TLS stream whole. Its end starts the write.
    enter(Stage::kAnswered, limits_.reply);
    boost::system::error_code ignored;
    socket_.lowest_layer().cancel(ignored);
}

void WebServerConnection::finish_failed(std::exception_ptr error) {
    const auto waiting = std::move(waiting_self_);
    if (stage_ == Stage::kEnded) {
        return;  // the page has gone: nobody to tell, and its work was abandoned
    }
    end();
    // The I/O loop logs it, as it does a handler's failure at once.
    std::rethrow_exception(error);
}

void WebServerConnection::watch_peer() {
    watching_ = true;
    socket_.async_read_some(
        boost::asio::buffer(buffer_),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            self->handle_watch(error);
        });
}

// A request is complete before it is deferred, so whatever the peer sends now
// is more than this server answers: it is dropped into the one read buffer.
// End of stream is the peer leaving, as browsers close a connection whose
// fetch was aborted; a reset or a broken TLS record ends it as well.
void WebServerConnection::handle_watch(const boost::system::error_code& error) {
    watching_ = false;
    if (stage_ == Stage::kEnded) {
        return;
    }
    if (error && error != boost::asio::error::operation_aborted) {
        if (stage_ == Stage::kHandling && outlives_peer_) {
            // The work goes on, and its place stays taken until it ends: the
            // answer or the server's own end lets it go.
            LogText(kLogInfo, "Connection closed by the peer before its answer; the work goes on");
            peer_gone_ = true;
            leave_for_beyond_peer_place();
            boost::system::error_code ignored;
            socket_.lowest_layer().close(ignored);
            return;
        }
        if (stage_ == Stage::kHandling) {
            LogText(kLogInfo, "Connection closed: the peer left before its answer");
        }
        end();
        return;
    }
    if (stage_ == Stage::kAnswered) {
        start_write();
        return;
    }
    watch_peer();
}

void WebServerConnection::enter(Stage stage, std::chrono::milliseconds limit) {
    stage_ = stage;
    deadline_ = limit == std::chrono::milliseconds::max()
                    ? std::chrono::steady_clock::time_point::max()
                    : std::chrono::steady_clock::now() + limit;
}

void WebServerConnection::end_overdue() {
    switch (stage_) {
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
    deadline_ = std::chrono::steady_clock::time_point::max();
    if (descriptor_ >= 0) {
        platform::close_descriptor(descriptor_);
        descriptor_ = -1;
    }
    boost::system::error_code ignored;
    socket_.lowest_layer().close(ignored);
    release_request();
    const bool abandoning = deferred_;
    end_deferral();
    if (registered_) {
        registered_ = false;
        connections_.remove(entry_);
    }
    // Last: the work's stop callbacks run here, with the connection settled.
    if (abandoning) {
        abandoned_.request_stop();
    }
}

void WebServerConnection::release_request() {
    // Only a handler that reads bodies has one stored; most requests carry none.
    if (!request_.content().empty()) {
        request_ = HttpRequest();
    }
}

void WebServerConnection::end_on(const boost::system::error_code& error) {
    LogText(kLogError, error_code_text(error).c_str());
    end();
}

bool WebServerConnection::goes_on_after(const boost::system::error_code& error) {
    if (stage_ == Stage::kEnded) {
        return false;
    }
    if (error) {
        end_on(error);
        return false;
    }
    return true;
}

void WebServerConnection::handle_handshake(const boost::system::error_code& error) {
    if (goes_on_after(error)) {
        start_request();
    }
}

void WebServerConnection::start_request() {
    enter(Stage::kRequest, limits_.request);
    start_read();
}

void WebServerConnection::start_read() {
    socket_.async_read_some(
        boost::asio::buffer(buffer_),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t length) {
            self->handle_read(error, length);
        });
}

// Only the first request of a connection is answered: bytes after it in the
// same read are ignored, and the connection closes after the reply.
void WebServerConnection::handle_read(const boost::system::error_code& error, std::size_t length) {
    if (!goes_on_after(error)) {
        return;
    }
    switch (take(length)) {
        case Taken::kNeedMore:
            start_read();
            return;
        case Taken::kReplyReady:
            start_write();
            return;
        case Taken::kAnsweredLater:
            watch_peer();
            return;
    }
}

WebServerConnection::Taken WebServerConnection::take(std::size_t length) {
    ParseResult parsed = kBad;
    try {
        parsed = parser_.parse(buffer_.data(), length);
    } catch (...) {
        end();  // a request target that is no URI: the I/O loop logs it
        throw;
    }
    switch (parsed) {
        case kNeedMore:
            return Taken::kNeedMore;
        case kComplete: {
            // The handler's work has no limit here: it bounds its own waits,
            // and a reply computed later than any stage's limit still goes out.
            enter(Stage::kHandling, std::chrono::milliseconds::max());
            if (answer_preflight()) {
                break;
            }
            try {
                handler_.start_request(request_, reply_, *this);
            } catch (...) {
                end();
                throw;
            }
            // The handler took what it needs: a body is not kept while the
            // answer is computed or written.
            release_request();
            if (waiting_self_) {
                return Taken::kAnsweredLater;
            }
            break;
        }
        case kBad:
            LogText(kLogError, "Invalid header");
            reply_.set_content(bad_request_page());
            break;
    }
    reply_.prepare_headers();
    return Taken::kReplyReady;
}

// A page that calls with a method or headers a simple request does not allow
// makes its browser ask first, with OPTIONS: the answer is the permission that
// every reply's headers give anyway, and the method itself runs only with the
// request that follows.
bool WebServerConnection::answer_preflight() {
    if (request_.method() != "OPTIONS" || !request_.get_header("Access-Control-Request-Method")) {
        return false;
    }
    reply_.set_uri(request_.uri());
    return true;
}

void WebServerConnection::start_write() {
    enter(Stage::kReply, limits_.reply);
    if (!socket_.is_ssl()) {
        write(reply_.to_buffers());
        return;
    }
    // The TLS stream seals one buffer per record: the reply goes as one record,
    // in one write, rather than a record and a write for each piece.
    ReplyBuffers buffers;
    buffers.storages.push_back(reply_.to_single_buffer());
    buffers.views.push_back(buffers.storages.front().buffer());
    write(std::move(buffers));
}

void WebServerConnection::write(ReplyBuffers buffers) {
    // The views point into the storages; the handler keeps both alive.
    auto views = buffers.views;
    boost::asio::async_write(
        socket_, views,
        [self = shared_from_this(), buffers = std::move(buffers)](
            const boost::system::error_code& error, std::size_t) { self->handle_write(error); });
}

void WebServerConnection::handle_write(const boost::system::error_code& error) {
    if (goes_on_after(error)) {
        start_closing();
    }
}

// A TLS connection sends its close_notify and closes without waiting for the
// peer's: the reply is complete and its length known, so nothing the peer
// could still say matters, and a peer that never answers must hold nothing.
// Marking the peer's close_notify as received makes the shutdown end as soon
// as ours is written.
void WebServerConnection::start_closing() {
    if (!socket_.is_ssl()) {
        // Closing sends the end of the stream as a shutdown would, in one call.
        end();
        return;
    }
    enter(Stage::kClosing, limits_.closing);
    SSL_set_shutdown(socket_.native_handle(), SSL_RECEIVED_SHUTDOWN);
    socket_.async_shutdown(
        [self = shared_from_this()](const boost::system::error_code&) { self->end(); });
}

}  // namespace qv::web
