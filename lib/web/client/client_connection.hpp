#pragma once
// A ready transport to one server for the HTTPS client: name resolution, a TCP
// connect with a time limit per address, the proxy handshake and, for TLS, a
// TLS 1.2 handshake that authenticates the server before anything is sent.

#include "web/client/certificate_validator.hpp"
#include "web/client/client_resolver.hpp"
#include "web/client/client_tls_cache.hpp"
#include "web/proxy/proxy_setting.hpp"
#include "web/socket.hpp"
#include "web/uri/uri.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

namespace qv::web {

// How long each stage of an exchange may take, and how much of a response it
// takes in.
struct TransportLimits {
    // Name resolution, each TCP connect attempt, and the proxy handshake.
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // The TLS handshake.
    std::chrono::milliseconds handshake{std::chrono::seconds(30)};
    // Each single read or write of a request and its response.
    std::chrono::milliseconds step{std::chrono::seconds(10)};
    // The whole exchange, from connecting to the last byte of the response: a
    // peer that trickles a byte every few seconds gets no further than this.
    std::chrono::milliseconds exchange{std::chrono::seconds(60)};
    // The most response body bytes an exchange takes; more is a read_error.
    // Service replies are small; a caller that downloads (the update archive)
    // asks for more.
    std::size_t response_body = 1024 * 1024;
};

// The suites a TLS connection offers, strongest first.
extern const char* const kClientCipherList;

// TLS unless `force_tls` is false and the scheme is exactly "http".
bool is_tls_uri(const Uri& target, bool force_tls);

class ClientConnection : public boost::enable_shared_from_this<ClientConnection>,
                         private boost::noncopyable {
public:
    using Handler = boost::function<void(boost::exception_ptr)>;

    // A System `proxy` is replaced by the desktop's proxy for this target. A
    // stop requested through `stop` ends the synchronous steps of a connect
    // (name resolution, the proxy handshake) at once with qv::web::cancelled.
    ClientConnection(boost::asio::io_context& io, const ProxySetting& proxy, const Uri& target,
                     bool force_tls, TransportLimits limits = {},
                     NameResolver resolver = resolve_with_system, std::stop_token stop = {});
    ~ClientConnection();

    // Calls `handler` once: with an empty pointer when the transport is ready,
    // otherwise with a qv::web transport or proxy exception. A connection that
    // is still connected is reused at once. The steps that run synchronously
    // (name resolution, the proxy handshake) end by `deadline` at the latest.
    void connect(Handler handler, Deadline deadline = Deadline::max());
    // Whether a connected connection can carry the next request: the peer has
    // neither closed it nor sent anything while it lay idle. Only a connection
    // found unusable before anything was written on it may be opened again
    // for the same request.
    bool is_reusable() const;
    // Closes the TCP layer; a failing close throws boost::system::system_error.
    void close();
    // Forgets the handler of a connect in progress, so that nothing is called
    // back and nothing the handler holds is kept alive by this connection.
    void clear_handler() { handler_.clear(); }

    // Asked after each TLS handshake; without one, the server's certificate
    // chain is verified against the system's trusted certificates and must
    // name the target's host.
    void set_certificate_validator(boost::shared_ptr<CertificateValidator> validator);

    boost::shared_ptr<Socket> get_socket() const { return socket_; }
    bool is_connected() const { return connected_; }
    boost::asio::io_context& get_io_service() const { return io_; }
    const ProxySetting& proxy() const { return proxy_; }
    // The target as failures name it: "host:port", printable.
    const std::string& peer() const { return peer_; }
    // SHA-256 of the server's public key after a TLS handshake.
    const std::optional<std::string>& peer_key_digest() const { return peer_key_digest_; }

private:
    ServerCheck server_check() const {
        return validator_ ? ServerCheck::kValidator : ServerCheck::kChain;
    }
    void make_socket();
    void resolve_dns();
    // The end of the synchronous steps of the current connect.
    Deadline step_deadline() const;
    void start_connect();
    // Each completion carries the stage it belongs to: one that finds a later
    // stage begun (a time-out that raced its connect, say) has nothing to do.
    void handle_connect(const boost::system::error_code& error, unsigned stage);
    void handle_connect_timeout(const boost::system::error_code& error, unsigned stage);
    void handle_handshake(const boost::system::error_code& error, unsigned stage);
    void handle_handshake_timeout(const boost::system::error_code& error, unsigned stage);
    bool is_current(const boost::system::error_code& error, unsigned stage) const;
    void authenticate_server();
    void finish(boost::exception_ptr error);

    bool addresses_left() const { return next_endpoint_ < endpoints_.size(); }

    boost::asio::io_context& io_;
    Uri target_;
    std::string peer_;
    bool use_tls_;
    ProxySetting proxy_;
    TransportLimits limits_;
    NameResolver resolver_;
    std::stop_token stop_;
    boost::asio::steady_timer connect_timer_;
    boost::asio::steady_timer handshake_timer_;
    boost::shared_ptr<boost::asio::ssl::context> tls_context_;
    boost::shared_ptr<Socket> socket_;
    Endpoints endpoints_;
    std::size_t next_endpoint_ = 0;
    boost::asio::ip::tcp::endpoint current_endpoint_;
    unsigned stage_ = 0;
    bool connected_ = false;
    Deadline deadline_ = Deadline::max();
    std::optional<std::string> peer_key_digest_;
    boost::shared_ptr<CertificateValidator> validator_;
    Handler handler_;
};

}  // namespace qv::web
