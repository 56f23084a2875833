#include "web/client/client_resolver.hpp"

#include "core/log.hpp"
#include "core/printable_text.hpp"
#include "web/errors.hpp"
#include "web/socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <future>
#include <memory>
#include <thread>

namespace qv::web {

Endpoints resolve_with_system(const std::string& host, const std::string& service) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    const auto results =
        resolver.resolve(host, service, boost::asio::ip::resolver_base::address_configured);
    Endpoints endpoints;
    for (const auto& entry : results) {
        endpoints.push_back(entry.endpoint());
    }
    return endpoints;
}

Endpoints resolve_before(const NameResolver& resolver, const std::string& host,
                         const std::string& service, Deadline deadline) {
    // The task owns copies of everything it reads, so an abandoned lookup can
    // finish after its caller has gone.
    auto task = std::make_shared<std::packaged_task<Endpoints()>>(
        [resolver, host, service] { return resolver(host, service); });
    std::future<Endpoints> answer = task->get_future();
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address(host, not_an_address);
    if (!not_an_address) {
        (*task)();  // an address asks no name server: nothing to wait for
    } else {
        std::thread([task] { (*task)(); }).detach();
    }

    const std::string name = printable_text(host) + ":" + printable_text(service);
    if (answer.wait_until(deadline) != std::future_status::ready) {
        QV_THROW_OBJECT(failure_at(connect_timeout(), "resolve", name), "no answer in time");
    }
    try {
        return answer.get();
    } catch (const boost::system::system_error& error) {
        const std::string code = error_code_description(error.code());
        log_message(kLogError, "resolve " + name + ": " + code);
        QV_THROW_OBJECT(failure_at(dns_error(), "resolve", name, code));
    }
}

}  // namespace qv::web
