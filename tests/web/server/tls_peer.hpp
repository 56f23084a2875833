#pragma once
// A TLS client of a local server in the test's own process.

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
        boost::asio::write(stream_, boost::asio::buffer(request));
        std::string reply;
        boost::system::error_code end;
        boost::asio::read(stream_, boost::asio::dynamic_buffer(reply), end);
        return reply;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ssl::context context_{boost::asio::ssl::context::tls_client};
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_{io_, context_};
};

}  // namespace qv::web::test
