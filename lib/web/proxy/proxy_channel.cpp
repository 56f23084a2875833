#include "web/proxy/proxy_channel.hpp"

#include "platform/system/descriptor_wait.hpp"
#include "platform/system/socket.hpp"
#include "web/errors.hpp"
#include "web/socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <functional>
#include <utility>

namespace qv::web {

ProxyChannel::ProxyChannel(TcpSocket& socket, Deadline deadline, NameResolver resolver,
                           std::stop_token stop)
    : socket_(socket),
      deadline_(deadline),
      resolver_(std::move(resolver)),
      was_non_blocking_(socket.non_blocking()),
      stop_(std::move(stop)) {
    // Every wait happens in wait_for, against the deadline, never inside a call.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    // The descriptor is taken here, on the thread that owns the socket; the
    // stop may come on any other. A shut-down socket is ready at once.
    const int descriptor = socket_.native_handle();
    on_stop_.emplace(stop_, [descriptor] { platform::shut_down_connection(descriptor); });
}

ProxyChannel::~ProxyChannel() {
    boost::system::error_code ignored;
    socket_.non_blocking(was_non_blocking_, ignored);
}

void ProxyChannel::write(const void* data, std::size_t size, boost::system::error_code& error) {
    error.clear();
    const auto* bytes = static_cast<const char*>(data);
    std::size_t written = 0;
    while (written < size) {
        written += socket_.write_some(boost::asio::buffer(bytes + written, size - written), error);
        if (error == boost::asio::error::would_block) {
            wait_for(platform::DescriptorEvent::writable, error);
        }
        if (error) {
            throw_if_stopped();
            return;
        }
    }
}

std::size_t ProxyChannel::read(void* data, std::size_t size, boost::system::error_code& error) {
    error.clear();
    auto* bytes = static_cast<char*>(data);
    std::size_t taken = 0;
    while (taken < size) {
        taken += socket_.read_some(boost::asio::buffer(bytes + taken, size - taken), error);
        if (error == boost::asio::error::would_block) {
            wait_for(platform::DescriptorEvent::readable, error);
        }
        if (error) {
            throw_if_stopped();
            break;
        }
    }
    return taken;
}

Endpoints ProxyChannel::resolve(const std::string& host, const std::string& service) const {
    return resolve_before(resolver_, host, service, deadline_, stop_);
}

void ProxyChannel::wait_for(platform::DescriptorEvent event,
                            boost::system::error_code& error) const {
    std::error_code wait_error;
    const bool ready =
        platform::wait_for_descriptor(socket_.native_handle(), event, deadline_, wait_error);
    throw_if_stopped();
    if (ready) {
        error.clear();  // ready, or failed: the next call on the socket tells which
        return;
    }
    if (wait_error) {
        error.assign(wait_error.value(), boost::system::system_category());
        return;
    }
    QV_THROW_OBJECT(failure_at(connect_timeout(), "proxy handshake", peer()), "no answer in time");
}

void ProxyChannel::throw_if_stopped() const {
    // The stop shut the socket down: whatever failed after it failed for that.
    if (stop_.stop_requested()) {
        QV_THROW_OBJECT(failure_at(cancelled(), "proxy handshake", peer()), "given up");
    }
}

std::string ProxyChannel::peer() const {
    boost::system::error_code error;
    const auto endpoint = socket_.remote_endpoint(error);
    return error ? "(unconnected)" : endpoint_text(endpoint);
}

}  // namespace qv::web
