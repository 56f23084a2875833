#pragma once
// A local HTTP or HTTPS server: binds 127.0.0.1 on the first free port of its
// candidate list and serves one request per connection on one I/O thread. No
// peer can hold that thread: every stage of a connection has a time limit, and
// the number of open connections is capped. Nor can a handler's work: what
// waits is answered later, from elsewhere (ReplyChannel), by a bounded number
// of connections, each of which ends as soon as its peer leaves.

#include "web/server/request_handler.hpp"
#include "web/server/server_limits.hpp"
#include "web/server/web_server_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include <memory>
#include <vector>

namespace qv::web {

class WebServer : private boost::noncopyable {
public:
    // `handler` must outlive the server.
    WebServer(HttpRequestHandler& handler, bool use_tls,
              std::vector<unsigned short> candidate_ports, ServerLimits limits = {});
    // Releases everything; the owner calls stop() and join() first.
    ~WebServer();

    // Binds the first candidate port that is free (qv::web::PortException "no free
    // port on 127.0.0.1 among <the ports>" when none is), loads the TLS identity for a TLS server
    // (qv::CertificateException), listens and starts accepting. Failing system
    // calls throw boost::system::system_error named after the call. Raises the
    // process's limit on open descriptors as far as it goes.
    void initialize();

    // Starts the I/O thread.
    void start_threads();

    // The bound port; 0 before initialize() succeeded.
    unsigned short port() const { return port_; }

    // Ends accepting: new connections are refused, while the I/O loop goes on
    // with those open, so that answers still being computed reach their pages.
    // Callable from any thread.
    void stop_accepting();

    // Ends accepting, every connection and the I/O loop; callable from any
    // thread. The acceptor is closed on the I/O thread, which is the only thread
    // that touches it. Answers still to come are abandoned (LaterReply), and
    // dropped when given.
    void stop();

    // Waits for the I/O thread to end.
    void join();

private:
    void bind_first_free_port();
    void start_accept();
    // The connection the next accepted descriptor goes to.
    void prepare_connection();
    boost::shared_ptr<WebServerConnection> make_connection();
    void wait_for_connection();
    void handle_accept(const boost::system::error_code& error);
    // Starts the prepared connection on `descriptor` and prepares the next;
    // false when it could not start and accepting went on by other means.
    bool start_connection(int descriptor);
    // Waits before accepting again after `error`, unless it concerned only the
    // connection that went away before it was accepted.
    void handle_accept_failure(const boost::system::error_code& error);
    // As each connection ends: accepting paused at the cap goes on.
    void on_connection_ended();
    void resume_accepting();
    // After stop(): ends the I/O loop once no reply is left to write.
    void end_loop_once_replies_left();
    void end_loop();
    // Keeps the sweep that ends overdue connections running while any are open.
    void sweep_while_open();
    void run_io_loop();

    boost::asio::ssl::context tls_context_;
    ServerLimits limits_;
    // Before the io_context, whose destruction ends the connections it holds.
    ConnectionSet connections_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_pause_;
    boost::asio::steady_timer sweep_;
    bool sweeping_ = false;
    // Bounds the wait of stop() for replies already given.
    boost::asio::steady_timer stop_grace_;
    bool stopping_ = false;
    std::shared_ptr<ServerGate> gate_;
    boost::shared_ptr<WebServerConnection> new_connection_;
    HttpRequestHandler& handler_;
    std::vector<boost::shared_ptr<boost::thread>> threads_;
    unsigned short port_ = 0;
    std::vector<unsigned short> candidate_ports_;
    bool use_tls_;
    // Accepting waits for a connection to end: every one is being answered.
    bool paused_at_cap_ = false;
};

// Throws PortException, as a server's initialize() would, when no port of
// `candidates` can be bound on 127.0.0.1 now; holds none of them. For a start
// that should end before it changes anything when it could not listen.
void check_a_port_is_free(const std::vector<unsigned short>& candidates);

}  // namespace qv::web
