/*
 * Builds a ready transport for one request in several steps. connect resolves the name, then tries
 * each resolved address in turn with its own timer. It runs the proxy handshake synchronously and,
 * for TLS, runs a timed handshake, after which the validator (when set) judges the server's key
 * digest. A TLS session is kept only after the server passes. stage_ numbers each asynchronous
 * step, and every completion and timer carries the number it was started with, so late arrivals do
 * nothing. Whatever happens, finish hands the outcome to the handler once.
 */
#include "web/client/client_connection.hpp"

#include "core/log.hpp"
#include "core/printable_text.hpp"
#include "crypto/digest.hpp"
#include "platform/system/descriptor_wait.hpp"
#include "web/client/client_tls_cache.hpp"
#include "web/errors.hpp"
#include "web/proxy/proxy.hpp"
#include "web/proxy/proxy_system.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace qv::web {

const char* const kClientCipherList =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:"
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:AES128-GCM-SHA256:"
    "AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:AES256-SHA";

namespace {

// SHA-256 of the DER-encoded SubjectPublicKeyInfo of the server's certificate;
// nothing when there is no certificate or it cannot be encoded.
std::optional<std::string> peer_key_digest_of(SSL* ssl) {
    // SSL_get1_peer_certificate returns a reference of its own, freed by the unique_ptr on every
    // return.
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(ssl),
                                                                  X509_free);
    if (!certificate) {
        return std::nullopt;
    }
    X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate.get());
    // Called with no output, i2d only measures. The second call writes into the buffer, and any
    // other length counts as a failure.
    const int length = i2d_X509_PUBKEY(key, nullptr);
    if (length <= 0) {
        LogText(kLogError, "i2d");
        return std::nullopt;
    }
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_X509_PUBKEY(key, &cursor) != length) {
        LogText(kLogError, "i2d");
        return std::nullopt;
    }
    return crypto::sha256(der);
}

// Makes the handshake fail unless the certificate names `host` (a DNS name or
// an IP literal). A name the check refuses to take (one with a NUL byte inside)
// fails the connection: without it any trusted certificate would do.
void require_host_name(SSL* ssl, const std::string& host, const std::string& peer) {
    // A host that parses as an IPv4 or IPv6 literal is matched against the certificate's IP
    // entries. Any other host is matched as a DNS name, where a wildcard must be a whole label:
    // "*.example.com" may match, "f*.example.com" never does.
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address(host, not_an_address);
    X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
    int taken = 0;
    if (!not_an_address) {
        taken = X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        taken = X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size());
    }
    // Both set1 calls answer 1 on success.
    if (taken != 1) {
        LogText(kLogError, "Server host name cannot be verified");
        QV_THROW_OBJECT(failure_at(connect_error(), "TLS handshake", peer),
                        "server host name cannot be verified");
    }
}

}  // namespace

// The comparison is exact: without force_tls, "http" is plain, while "HTTP" or any other scheme
// takes TLS.
bool is_tls_uri(const Uri& target, bool force_tls) {
    return force_tls || target.scheme() != "http";
}

// use_tls_ is declared, and so initialised, before proxy_, so read_system_proxy receives the TLS
// choice already made. peer_ goes through printable_text because failures and logs quote it.
ClientConnection::ClientConnection(boost::asio::io_context& io, const ProxySetting& proxy,
                                   const Uri& target, bool force_tls, TransportLimits limits,
                                   NameResolver resolver, std::stop_token stop)
    : io_(io),
      target_(target),
      peer_(printable_text(target.host()) + ":" + printable_text(target.port_or_default())),
      use_tls_(is_tls_uri(target, force_tls)),
      proxy_(proxy.type() == ProxySetting::System ? read_system_proxy(use_tls_) : proxy),
      limits_(limits),
      resolver_(std::move(resolver)),
      stop_(std::move(stop)),
      connect_timer_(io),
      handshake_timer_(io) {}

// Closes only the TCP layer; no TLS shutdown is sent.
ClientConnection::~ClientConnection() {
    if (socket_) {
        boost::system::error_code ignored;
        socket_->lowest_layer().close(ignored);
    }
}

void ClientConnection::set_certificate_validator(
    boost::shared_ptr<CertificateValidator> validator) {
    validator_ = std::move(validator);
}

// The handler and deadline are stored before anything can fail. A live connection answers at once,
// from inside this call. Exceptions from the synchronous steps reach the handler, never the
// caller.
void ClientConnection::connect(Handler handler, Deadline deadline) {
    handler_ = std::move(handler);
    deadline_ = deadline;
    if (connected_) {
        finish(boost::exception_ptr());
        return;
    }
    try {
        make_socket();
        resolve_dns();
        start_connect();
    } catch (...) {
        finish(boost::current_exception());
    }
}

// Clears the digest first, so a failed reconnect never reports the previous server's key.
void ClientConnection::make_socket() {
    peer_key_digest_ = std::nullopt;
    // The old stream goes before the context it was made with.
    socket_.reset();
    if (!use_tls_) {
        tls_context_.reset();
        socket_ = boost::make_shared<Socket>(io_);
        return;
    }
    // The context and any resumed session are looked up by the kind of server check, and the
    // session also by peer.
    tls_context_ = client_tls_context(server_check());
    socket_ = boost::make_shared<Socket>(io_, *tls_context_);
    resume_tls_session(socket_->native_handle(), server_check(), peer_);
    // Sends the host as the TLS server name.
    socket_->set_server_name(target_.host());
    if (!validator_) {
        require_host_name(socket_->native_handle(), target_.host(), peer_);
    }
}

// Example: with a deadline 5 s away and a 30 s connect limit, the result is 5 s from now. With
// Deadline::max it is 30 s from now.
Deadline ClientConnection::step_deadline() const {
    return std::min(deadline_, std::chrono::steady_clock::now() + limits_.connect);
}

bool ClientConnection::is_reusable() const {
    if (!connected_ || !socket_) {
        return false;
    }
    // Decrypted bytes waiting unread are a reply no request asked for.
    if (SSL* ssl = socket_->native_handle(); ssl != nullptr && SSL_pending(ssl) > 0) {
        return false;
    }
    // Readable while idle: the peer closed (or reset) the connection, or sent
    // something no request asked for. Either way it carries nothing more.
    std::error_code error;
    // A wait that ends now is a poll: it never blocks. An error also makes the connection
    // unusable.
    const bool readable = platform::wait_for_descriptor(socket_->lowest_layer().native_handle(),
                                                        platform::DescriptorEvent::readable,
                                                        std::chrono::steady_clock::now(), error);
    return !readable && !error;
}

void ClientConnection::resolve_dns() {
    // With a proxy enabled, it is the proxy's host that is resolved, not the target's.
    const Uri& name = proxy_.is_enabled() ? proxy_.address() : target_;
    endpoints_ =
        resolve_before(resolver_, name.host(), name.port_or_default(), step_deadline(), stop_);
    next_endpoint_ = 0;
    if (endpoints_.empty()) {
        QV_THROW_OBJECT(failure_at(dns_error(), "resolve",
                                   printable_text(name.host()) + ":" + name.port_or_default()),
                        "no address");
    }
}

void ClientConnection::start_connect() {
    // Returns quietly when nothing is left; every caller checks addresses_left first.
    if (!addresses_left()) {
        return;
    }
    current_endpoint_ = endpoints_[next_endpoint_++];
    boost::system::error_code ignored;
    // An earlier attempt leaves the socket open, maybe for the other family.
    socket_->lowest_layer().close(ignored);
    auto self = shared_from_this();
    // The connect and its timer share one stage number: whichever completes first moves stage_ on,
    // and the other then finds itself stale.
    const unsigned stage = ++stage_;
    socket_->lowest_layer().async_connect(current_endpoint_,
                                          [self, stage](const boost::system::error_code& error) {
                                              self->handle_connect(error, stage);
                                          });
    // Each address gets the full connect limit, not the step deadline.
    connect_timer_.expires_after(limits_.connect);
    connect_timer_.async_wait([self, stage](const boost::system::error_code& error) {
        self->handle_connect_timeout(error, stage);
    });
}

// operation_aborted comes from a cancel or a close this connection made itself, so it is never
// treated as the outcome of a step.
bool ClientConnection::is_current(const boost::system::error_code& error, unsigned stage) const {
    return error != boost::asio::error::operation_aborted && stage == stage_;
}

void ClientConnection::handle_connect(const boost::system::error_code& error, unsigned stage) {
    if (!is_current(error, stage)) {
        return;
    }
    try {
        // Bumped before the cancel, so a timer that has already fired is still stale when its
        // handler runs.
        ++stage_;
        connect_timer_.cancel();
        if (error) {
            const std::string code = error_code_description(error);
            const std::string address = endpoint_text(current_endpoint_);
            log_message(kLogError, "connect " + address + ": " + code);
            // A failed address moves on to the next one. Only the last failure reaches the
            // handler, with that address and its code.
            if (addresses_left()) {
                start_connect();
                return;
            }
            QV_THROW_OBJECT(failure_at(connect_error(), "connect", address, code));
        }
        // The handshake's last records and the request leave in separate small
        // writes; with Nagle's rule the request would wait for the server's
        // delayed acknowledgement (40 ms) of the records before it.
        boost::system::error_code ignored;
        socket_->lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        {
            // The proxy handshake runs synchronously on the TCP layer within the step deadline.
            // The braces end the channel before the TLS handshake uses the same socket.
            ProxyChannel channel(socket_->lowest_layer(), step_deadline(), resolver_, stop_);
            create_proxy(proxy_.type())->connect(channel, proxy_, target_);
        }
        if (!use_tls_) {
            connected_ = true;
            finish(boost::exception_ptr());
            return;
        }
        load_trusted_issuers(*tls_context_);
        auto self = shared_from_this();
        // A fresh stage shared by the handshake and its timer.
        const unsigned handshake = ++stage_;
        socket_->async_handshake(boost::asio::ssl::stream_base::client,
                                 [self, handshake](const boost::system::error_code& e) {
                                     self->handle_handshake(e, handshake);
                                 });
        handshake_timer_.expires_after(limits_.handshake);
        handshake_timer_.async_wait([self, handshake](const boost::system::error_code& e) {
            self->handle_handshake_timeout(e, handshake);
        });
    } catch (...) {
        finish(boost::current_exception());
    }
}

void ClientConnection::handle_connect_timeout(const boost::system::error_code& error,
                                              unsigned stage) {
    if (!is_current(error, stage)) {
        return;
    }
    try {
        // Example with two addresses where the first stays silent: its timer fires, and the second
        // address is tried with a new 30 s. When the second also stays silent, the socket is
        // closed and connect_timeout is raised.
        if (!addresses_left()) {
            close();
            QV_THROW_OBJECT(failure_at(connect_timeout(), "connect", peer_),
                            "no address answered in time");
        }
        start_connect();  // closes the socket, which abandons the attempt
    } catch (...) {
        finish(boost::current_exception());
    }
}

void ClientConnection::handle_handshake(const boost::system::error_code& error, unsigned stage) {
    if (!is_current(error, stage)) {
        return;
    }
    try {
        ++stage_;
        handshake_timer_.cancel();
        if (error) {
            // Forgets the cached session, so the next attempt makes a full handshake.
            forget_tls_session(server_check(), peer_);
            const std::string code = error_code_description(error);
            log_message(kLogError, "TLS handshake " + peer_ + ": " + code);
            QV_THROW_OBJECT(failure_at(connect_error(), "TLS handshake", peer_, code));
        }
        // A resumed session carries the certificate of its first handshake, so
        // the digest, and the validator's judgement, are those of that server.
        peer_key_digest_ = peer_key_digest_of(socket_->native_handle());
        // Authentication comes before keep_tls_session, so a rejected server's session is never
        // cached.
        authenticate_server();
        keep_tls_session(socket_->native_handle(), server_check(), peer_);
        connected_ = true;
        finish(boost::exception_ptr());
    } catch (...) {
        finish(boost::current_exception());
    }
}

// Without a validator the handshake itself has checked the chain and the name.
void ClientConnection::authenticate_server() {
    if (!validator_) {
        return;
    }
    // A missing digest counts as a rejection. The validator reads the 32 bytes of the SHA-256
    // digest.
    if (!peer_key_digest_ ||
        !validator_->validate(reinterpret_cast<const unsigned char*>(peer_key_digest_->data()))) {
        // Forgotten so that a later resumption cannot carry the rejected certificate again.
        forget_tls_session(server_check(), peer_);
        LogText(kLogError, "Server certificate rejected");
        QV_THROW_OBJECT(failure_at(connect_error(), "TLS handshake", peer_),
                        "server certificate rejected");
    }
}

void ClientConnection::handle_handshake_timeout(const boost::system::error_code& error,
                                                unsigned stage) {
    if (!is_current(error, stage)) {
        return;
    }
    try {
        // Closing the socket ends the pending handshake with operation_aborted, which is_current
        // ignores.
        close();
        QV_THROW_OBJECT(failure_at(connect_timeout(), "TLS handshake", peer_),
                        "no handshake in time");
    } catch (...) {
        finish(boost::current_exception());
    }
}

void ClientConnection::close() {
    // Every completion or timer still pending becomes stale. connected_ is cleared before the
    // close can throw.
    ++stage_;
    connect_timer_.cancel();
    handshake_timer_.cancel();
    connected_ = false;
    if (socket_) {
        boost::system::error_code error;
        socket_->lowest_layer().close(error);
        if (error) {
            throw boost::system::system_error(error, "close");
        }
    }
}

void ClientConnection::finish(boost::exception_ptr error) {
    if (!handler_) {
        return;
    }
    // The handler is moved out and cleared before the call, so the handler may start a new
    // connect, and a second finish does nothing. After clear_handler nothing is called.
    Handler handler = std::move(handler_);
    handler_.clear();
    handler(error);
}

}  // namespace qv::web
