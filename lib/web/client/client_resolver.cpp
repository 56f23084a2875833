/*
 * Resolves a host and service to TCP endpoints, either through the system resolver at once or
 * through resolve_before, which bounds how long the caller waits. resolve_before wraps the
 * resolver call in a packaged task held by a shared Lookup. It runs the task inline for a literal
 * address, or on a detached thread otherwise, then waits on the Lookup's condition variable for
 * done, the deadline or a stop. Only after a completed wait does it read the future, turning a
 * system_error into dns_error.
 */
#include "web/client/client_resolver.hpp"

#include "core/log.hpp"
#include "core/printable_text.hpp"
#include "web/errors.hpp"
#include "web/socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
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
                         const std::string& service, Deadline deadline, std::stop_token stop) {
    // The lookup owns copies of everything it reads, so an abandoned one can
    // finish after its caller has gone.
    struct Lookup {
        std::packaged_task<Endpoints()> task;
        std::mutex lock;
        std::condition_variable_any answered;
        bool done = false;

        void run() {
            task();
            // done is set under the lock after the task has stored its result or exception, so a
            // waiter that sees done reads the future without blocking.
            const std::lock_guard<std::mutex> guard(lock);
            done = true;
            answered.notify_all();
        }
    };
    auto lookup = std::make_shared<Lookup>();
    lookup->task = std::packaged_task<Endpoints()>(
        [resolver, host, service] { return resolver(host, service); });
    std::future<Endpoints> answer = lookup->task.get_future();
    boost::system::error_code not_an_address;
    // make_address reports through the error code instead of throwing; no error means host parses
    // as an IPv4 or IPv6 literal.
    boost::asio::ip::make_address(host, not_an_address);
    if (!not_an_address) {
        lookup->run();  // an address asks no name server: nothing to wait for
    } else {
        std::thread([lookup] { lookup->run(); }).detach();
    }

    const std::string name = printable_text(host) + ":" + printable_text(service);
    {
        std::unique_lock<std::mutex> guard(lookup->lock);
        if (!lookup->answered.wait_until(guard, stop, deadline, [&] { return lookup->done; })) {
            // A false wait means either a stop or the deadline; the stop is checked first, so it
            // wins when both hold.
            if (stop.stop_requested()) {
                QV_THROW_OBJECT(failure_at(cancelled(), "resolve", name), "given up");
            }
            QV_THROW_OBJECT(failure_at(connect_timeout(), "resolve", name), "no answer in time");
        }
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
