#pragma once
// A TLS client of a local server in the test's own process.

#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <string>

namespace qv::web::test {

// Used by one thread at a time; trusts any certificate.
class TlsPeer {
public:
    explicit TlsPeer(unsigned short port) {
        stream_.lowest_layer().connect({boost::asio::ip::address_v4::loopback(), port});
        stream_.handshake(boost::asio::ssl::stream_base::client);
    }

    // Sends `request` and reads until the server's closing message.
    std::string exchange(const std::string& request) {
        send(request);
        return read_to_end();
    }

    void send(const std::string& bytes) { boost::asio::write(stream_, boost::asio::buffer(bytes)); }

    // Everything until the server's closing message or the end of the stream.
    std::string read_to_end() {
        std::string reply;
        boost::system::error_code end;
        boost::asio::read(stream_, boost::asio::dynamic_buffer(reply), end);
        return reply;
    }

    // Leaves as a browser does when its page gives up: the closing message,
    // without waiting for the server's, then the end of the stream.
    void close() {
        SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
        boost::system::error_code ignored;
        stream_.shutdown(ignored);
        stream_.lowest_layer().close(ignored);
    }
    // Leaves with a reset, with no closing message.
    void reset() {
        boost::system::error_code ignored;
        stream_.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0), ignored);
        stream_.lowest_layer().close(ignored);
    }

private:
    boost::asio::io_context io_;
    boost::asio::ssl::context context_{boost::asio::ssl::context::tls_client};
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_{io_, context_};
};

}  // namespace qv::web::test
