/*
 * Each Socket owns either a TCP socket or a TLS stream over one, and the header's templated reads
 * and writes use whichever is present. Shutdown here is synchronous, and for TLS it drives the
 * closing exchange on a non-blocking socket against a deadline. The free functions turn error
 * codes and endpoints into the text the web layer logs.
 */
#include "web/socket.hpp"

#include "platform/system/descriptor_wait.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

namespace qv::web {

Socket::Socket(boost::asio::io_context& io) : tcp_(std::make_unique<TcpSocket>(io)) {}

Socket::Socket(boost::asio::io_context& io, boost::asio::ssl::context& context)
    : tls_(std::make_unique<TlsStream>(io, context)) {}

void Socket::set_server_name(const std::string& host) {
    boost::system::error_code not_an_address;
    // The parse only serves as a test: an error means the text is not an IP literal, so only a
    // real name is sent as the server name.
    boost::asio::ip::make_address(host, not_an_address);
    if (tls_ && not_an_address) {
        // What SSL_set_tlsext_host_name expands to, without the C cast of its macro.
        SSL_ctrl(tls_->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host.c_str()));
    }
}

void Socket::shutdown(boost::system::error_code& error) {
    error.clear();
    if (tls_) {
        shutdown_tls(error);
    } else {
        tcp_->shutdown(TcpSocket::shutdown_both, error);
    }
}

// The stream's own synchronous shutdown waits in poll() without a limit once the
// socket has been used asynchronously. Running it on a non-blocking socket turns
// every wait into `would_block`, so the waiting happens here, against a deadline.
void Socket::shutdown_tls(boost::system::error_code& error) {
    TcpSocket& tcp = tls_->next_layer();
    // The socket's mode is saved so that it is restored at the end whatever the exchange returned,
    // and the asynchronous operations find the socket as they left it.
    const bool was_non_blocking = tcp.non_blocking();
    tcp.non_blocking(true, error);
    if (error) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kTlsShutdownLimit;
    // Each pass lets OpenSSL carry the exchange as far as it can. would_block means it waits on
    // the peer, so the loop waits for the socket to become readable, up to the deadline. With the
    // 2000 ms limit, a silent peer ends the loop with timed_out after about two seconds.
    for (;;) {
        tls_->shutdown(error);
        if (error != boost::asio::error::would_block) {
            break;
        }
        std::error_code wait_error;
        if (!platform::wait_for_descriptor(tcp.native_handle(), platform::DescriptorEvent::readable,
                                           deadline, wait_error)) {
            // A false return with wait_error set is a failure of the wait itself; with none set,
            // the deadline passed.
            if (wait_error) {
                error.assign(wait_error.value(), boost::system::system_category());
            } else {
                error = boost::asio::error::timed_out;
            }
            break;
        }
    }
    // Restoring the mode must not overwrite the shutdown's result, so its own error is dropped.
    boost::system::error_code ignored;
    tcp.non_blocking(was_non_blocking, ignored);
}

std::string error_code_text(const boost::system::error_code& error) {
    if (error.category() == boost::asio::error::get_ssl_category()) {
        // Without the strings loaded the text would be "lib(20)::reason(267)".
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        char text[120];
        ERR_error_string_n(static_cast<unsigned long>(error.value()), text, sizeof text);
        return text;
    }
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

std::string error_code_description(const boost::system::error_code& error) {
    std::string text = error_code_text(error);
    // The OpenSSL string already names the reason, so only other categories get the message
    // appended.
    if (error.category() != boost::asio::error::get_ssl_category()) {
        text += " " + error.message();
    }
    return text;
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    // Brackets keep the port's colon apart from an IPv6 address's colons: ::1 with port 8080 gives
    // "[::1]:8080".
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

}  // namespace qv::web
