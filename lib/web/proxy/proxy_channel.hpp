#pragma once
// The proxy handshakes' access to the connection: whole writes and exact reads
// on the TCP socket to the proxy, and name resolution, all bounded by one
// deadline so that a proxy that never answers cannot hold the thread, and all
// given up at once when another thread asks for a stop.

#include "platform/system/descriptor_wait.hpp"
#include "web/client/client_resolver.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace qv::web {

class ProxyChannel : private boost::noncopyable {
public:
    using TcpSocket = boost::asio::ip::tcp::socket;

    // `socket` is connected to the proxy and must outlive the channel. A stop
    // requested through `stop` shuts the socket down, which ends any wait.
    ProxyChannel(TcpSocket& socket, Deadline deadline, NameResolver resolver,
                 std::stop_token stop = {});
    // Gives the socket back in the blocking mode it had.
    ~ProxyChannel();

    // Both return failures of the connection in `error`; the end of the stream
    // before `size` bytes were read is boost::asio::error::eof. Both throw
    // qv::web::connect_timeout once the deadline has passed, and
    // qv::web::cancelled once a stop was requested.
    void write(const void* data, std::size_t size, boost::system::error_code& error);
    std::size_t read(void* data, std::size_t size, boost::system::error_code& error);

    // Throws as qv::web::resolve_before does.
    Endpoints resolve(const std::string& host, const std::string& service) const;

    // The proxy's address, as failures name it.
    std::string peer() const;

private:
    // Waits until the socket is ready for `event`; throws at the deadline or
    // after a stop.
    void wait_for(platform::DescriptorEvent event, boost::system::error_code& error) const;
    // Throws qv::web::cancelled once a stop was requested.
    void throw_if_stopped() const;

    TcpSocket& socket_;
    Deadline deadline_;
    NameResolver resolver_;
    bool was_non_blocking_;
    std::stop_token stop_;
    // Registered last, so it goes first: the socket is still open while it runs.
    std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace qv::web
