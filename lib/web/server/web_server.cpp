#include "web/server/web_server.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "platform/system/socket.hpp"
#include "web/errors.hpp"
#include "web/server/tls_identity.hpp"
#include "web/server/web_server_connection.hpp"
#include "web/socket.hpp"

#include <openssl/ssl.h>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace qv::web {

namespace {

using boost::asio::ip::tcp;

// Long enough for a process that ran out of descriptors to release some, short
// enough that waiting clients hardly notice.
constexpr std::chrono::milliseconds kAcceptPause{100};

// How long replies already on their way may take to leave once the server stops.
constexpr std::chrono::milliseconds kStopGrace{500};

// Connections taken from the backlog before the event loop has its turn again.
constexpr int kAcceptBatch = 32;

// How often the time limits are enforced: a quarter of the shortest, so that a
// stage ends at most a quarter late; never busier than every 10 ms, and at
// least once a second.
std::chrono::milliseconds sweep_interval(const ServerLimits& limits) {
    const auto shortest =
        std::min({limits.handshake, limits.request, limits.reply, limits.closing});
    return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

boost::system::error_code as_boost(const std::error_code& error) {
    return {error.value(), boost::system::system_category()};
}

// Failures of one pending connection, not of the listener: accept the next one.
bool is_transient(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    return error == errc::resource_unavailable_try_again || error == errc::operation_would_block ||
           error == errc::interrupted || error == errc::connection_aborted ||
           error == errc::protocol_error;
}

// Binds `acceptor` to 127.0.0.1 on the first port of `candidates` that is free.
unsigned short bind_first_free(tcp::acceptor& acceptor,
                               const std::vector<unsigned short>& candidates) {
    const auto loopback = boost::asio::ip::address_v4::loopback();
    for (unsigned short candidate : candidates) {
        // Opened close-on-exec in the same call, so no process started meanwhile by
        // another thread inherits the listener and keeps the port after we stop.
        int descriptor = -1;
        try {
            descriptor = platform::open_stream_socket(platform::AddressFamily::ipv4);
        } catch (const std::system_error& failure) {
            throw boost::system::system_error(as_boost(failure.code()), "open");
        }
        boost::system::error_code error;
        acceptor.assign(tcp::v4(), descriptor, error);
        if (error) {
            platform::close_descriptor(descriptor);
            throw boost::system::system_error(error, "open");
        }
        // Lets a restarted agent take back its port while connections of the
        // previous run linger in TIME_WAIT; a port another socket listens on
        // still refuses the bind.
        acceptor.set_option(tcp::acceptor::reuse_address(true));

        acceptor.bind(tcp::endpoint(loopback, candidate), error);
        if (!error) {
            return acceptor.local_endpoint().port();
        }
        acceptor.close();
    }
    std::string ports;
    for (unsigned short candidate : candidates) {
        ports += (ports.empty() ? "" : ", ") + std::to_string(candidate);
    }
    QV_THROW(PortException, "no free port on 127.0.0.1 among " + ports);
}

}  // namespace

void check_a_port_is_free(const std::vector<unsigned short>& candidates) {
    boost::asio::io_context io(1);
    tcp::acceptor probe(io);
    bind_first_free(probe, candidates);
}

WebServer::WebServer(HttpRequestHandler& handler, bool use_tls,
                     std::vector<unsigned short> candidate_ports, ServerLimits limits)
    : tls_context_(boost::asio::ssl::context::sslv23_server),
      limits_(limits),
      connections_([this] { on_connection_ended(); }),
      // One thread runs everything: Asio may leave its internal locks out.
      io_(1),
      acceptor_(io_),
      accept_pause_(io_),
      sweep_(io_),
      stop_grace_(io_),
      gate_(std::make_shared<ServerGate>(io_)),
      handler_(handler),
      candidate_ports_(std::move(candidate_ports)),
      use_tls_(use_tls) {}

WebServer::~WebServer() {
    // Answers given from now on are dropped; the connections still waiting for
    // one are held by nothing else.
    gate_->close();
    connections_.forget_owner();
    connections_.end_all();
}

void WebServer::initialize() {
    platform::raise_descriptor_limit();
    bind_first_free_port();
    if (use_tls_) {
        apply_cert(tls_context_);
        SSL_CTX* context = tls_context_.native_handle();
        // Browsers resume with the tickets they hold, which the server need not
        // store; a server-side store of every session would only grow.
        SSL_CTX_set_session_cache_mode(context,
                                       SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        // One ticket per connection: a browser uses each connection's once.
        SSL_CTX_set_num_tickets(context, 1);
    }
    acceptor_.listen(std::numeric_limits<int>::max());
    // Accepting below must never block the I/O thread on a connection that went
    // away between the wake-up and the call.
    acceptor_.non_blocking(true);
    start_accept();
}

void WebServer::bind_first_free_port() {
    if (!candidate_ports_.empty()) {
        port_ = bind_first_free(acceptor_, candidate_ports_);
    }
}

void WebServer::start_accept() {
    prepare_connection();
    wait_for_connection();
}

void WebServer::prepare_connection() {
    LogText(kLogInfo, "Waiting for client connection");
    new_connection_ = make_connection();
}

boost::shared_ptr<WebServerConnection> WebServer::make_connection() {
    return use_tls_ ? boost::make_shared<WebServerConnection>(io_, handler_, tls_context_,
                                                              connections_, limits_, gate_)
                    : boost::make_shared<WebServerConnection>(io_, handler_, connections_, limits_,
                                                              gate_);
}

void WebServer::wait_for_connection() {
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         [this](const boost::system::error_code& error) { handle_accept(error); });
}

// Accepts through the platform rather than Asio so that the connection is
// close-on-exec from its first moment, like the listener. Under load several
// connections wait in the backlog: they are taken in one go, until the backlog
// is empty or a batch is done, because every return to the event loop costs a
// wait and a re-arming of the listener. The batch keeps the timers and the
// connections already handed to the loop from waiting behind a flood.
void WebServer::handle_accept(const boost::system::error_code& wait_error) {
    if (wait_error == boost::asio::error::operation_aborted) {
        return;  // the acceptor was closed by stop()
    }
    if (wait_error) {
        handle_accept_failure(wait_error);
        return;
    }
    // A TLS connection costs hundreds of microseconds of handshake: there the
    // saved wake-up is lost in the noise, and taking one at a time lets the
    // handshakes under way finish before new ones start.
    const int batch = use_tls_ ? 1 : kAcceptBatch;
    for (int accepted = 0; accepted < batch; ++accepted) {
        if (connections_.size() >= limits_.connections) {
            // Room is made only for a connection that is there: the wake-up
            // says one is, but after the first the batch takes from a backlog
            // that may be empty, and an idle connection let go for nothing
            // loses its request.
            if (accepted > 0) {
                break;
            }
            if (!connections_.evict_oldest_idle()) {
                // Every connection is being answered; the next one to end resumes accepting.
                paused_at_cap_ = true;
                return;
            }
        }
        std::error_code accept_error;
        const int descriptor = platform::accept_connection(acceptor_.native_handle(), accept_error);
        if (descriptor < 0) {
            handle_accept_failure(as_boost(accept_error));  // an empty backlog waits again
            return;
        }
        if (!start_connection(descriptor)) {
            return;
        }
    }
    wait_for_connection();
}

bool WebServer::start_connection(int descriptor) {
    const auto accepted = new_connection_;
    if (use_tls_) {
        boost::system::error_code error;
        auto& connection = accepted->socket().lowest_layer();
        connection.assign(tcp::v4(), descriptor, error);
        if (error) {
            platform::close_descriptor(descriptor);
            handle_accept_failure(error);
            return false;
        }
        // The handshake's records leave in several small writes; with Nagle's
        // rule each after the first would wait for the client's delayed
        // acknowledgement (about 40 ms). A plain reply is one write.
        boost::system::error_code ignored;
        connection.set_option(tcp::no_delay(true), ignored);
    }
    prepare_connection();
    try {
        if (use_tls_) {
            accepted->start();
        } else {
            accepted->start_plain(descriptor);
        }
    } catch (...) {
        // The handler's failure is the I/O loop's to log; accepting goes on.
        wait_for_connection();
        throw;
    }
    sweep_while_open();
    return true;
}

void WebServer::handle_accept_failure(const boost::system::error_code& error) {
    if (is_transient(error)) {
        wait_for_connection();
        return;
    }
    // Out of descriptors or memory, or anything else: the listener stays, and
    // accepting resumes after a pause instead of spinning on the same failure.
    LogText(kLogError, error_code_text(error).c_str());
    accept_pause_.expires_after(kAcceptPause);
    accept_pause_.async_wait([this](const boost::system::error_code& pause_error) {
        if (!pause_error) {
            wait_for_connection();
        }
    });
}

void WebServer::sweep_while_open() {
    if (sweeping_ || connections_.size() == 0) {
        return;
    }
    sweeping_ = true;
    sweep_.expires_after(sweep_interval(limits_));
    sweep_.async_wait([this](const boost::system::error_code& error) {
        sweeping_ = false;
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        connections_.end_overdue(std::chrono::steady_clock::now());
        sweep_while_open();
    });
}

void WebServer::on_connection_ended() {
    if (stopping_) {
        end_loop_once_replies_left();
        return;
    }
    resume_accepting();
}

void WebServer::resume_accepting() {
    if (!paused_at_cap_) {
        return;
    }
    paused_at_cap_ = false;
    // Not from inside the connection that is ending: from the loop, later.
    boost::asio::post(io_, [this] {
        if (acceptor_.is_open()) {
            wait_for_connection();
        }
    });
}

void WebServer::start_threads() {
    threads_.push_back(boost::make_shared<boost::thread>([this] { run_io_loop(); }));
}

void WebServer::run_io_loop() {
    for (;;) {
        try {
            io_.run();
            return;
        } catch (...) {
            LogFormat(kLogInfo, "Unhandled exception: %s", qv::describe_current_exception());
        }
    }
}

void WebServer::stop_accepting() {
    boost::asio::post(io_, [this] {
        accept_pause_.cancel();
        acceptor_.close();
    });
}

void WebServer::stop() {
    boost::asio::post(io_, [this] {
        acceptor_.close();
        accept_pause_.cancel();
        stopping_ = true;
        // No answer still to come reaches its page: the work for it is
        // abandoned now, not when the server goes. Replies already given are
        // let go out, a moment at most: the answers of the calls ended for the
        // stop are among them.
        connections_.end_all_but_replying();
        stop_grace_.expires_after(kStopGrace);
        stop_grace_.async_wait([this](const boost::system::error_code& error) {
            if (!error) {
                end_loop();
            }
        });
        end_loop_once_replies_left();
    });
}

void WebServer::end_loop_once_replies_left() {
    if (connections_.size() == 0) {
        end_loop();
    }
}

void WebServer::end_loop() {
    io_.stop();
    sweep_.cancel();
    stop_grace_.cancel();
}

void WebServer::join() {
    for (const auto& thread : threads_) {
        thread->join();
    }
    // When no I/O thread ever ran the request to stop, no thread uses the
    // acceptor any more: close it here so that the port is refused all the same.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

}  // namespace qv::web
