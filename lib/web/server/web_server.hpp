#pragma once
// A local HTTP or HTTPS server: binds 127.0.0.1 on the first free port of its
// candidate list and serves one request per connection on one I/O thread.

#include "web/server/request_handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include <vector>

namespace qv::web {

class WebServerConnection;

class WebServer : private boost::noncopyable {
public:
    // `handler` must outlive the server.
    WebServer(HttpRequestHandler& handler, bool use_tls,
              std::vector<unsigned short> candidate_ports);
    // Releases everything; the owner calls stop() and join() first.
    ~WebServer();

    // Binds the first candidate port that is free (qv::web::PortException "no free
    // port" when none is), loads the TLS identity for a TLS server
    // (qv::CertificateException), listens and starts accepting. Failing system
    // calls throw boost::system::system_error named after the call.
    void initialize();

    // Starts the I/O thread.
    void start_threads();

    // The bound port; 0 before initialize() succeeded.
    unsigned short port() const { return port_; }

    // Ends accepting and the I/O loop; callable from any thread. The acceptor is
    // closed on the I/O thread, which is the only thread that touches it.
    void stop();

    // Waits for the I/O thread to end.
    void join();

private:
    void bind_first_free_port();
    void start_accept();
    void wait_for_connection();
    void handle_accept(const boost::system::error_code& error);
    void run_io_loop();

    boost::asio::ssl::context tls_context_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_pause_;
    boost::shared_ptr<WebServerConnection> new_connection_;
    HttpRequestHandler& handler_;
    std::vector<boost::shared_ptr<boost::thread>> threads_;
    unsigned short port_ = 0;
    std::vector<unsigned short> candidate_ports_;
    bool use_tls_;
};

}  // namespace qv::web
