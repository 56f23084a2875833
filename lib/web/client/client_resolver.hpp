#pragma once
// Name resolution for outgoing connections. The system resolver can block for
// as long as its name servers keep it waiting; the caller's thread waits only
// until its deadline.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace qv::web {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using Deadline = std::chrono::steady_clock::time_point;

// Resolves (host, service) and blocks until it has an answer. Throws
// boost::system::system_error when the name cannot be resolved.
using NameResolver = std::function<Endpoints(const std::string& host, const std::string& service)>;

// The system resolver, limited to address families the machine has configured.
Endpoints resolve_with_system(const std::string& host, const std::string& service);

// Runs `resolver` on a thread of its own and waits for it until `deadline`. A
// resolver that fails throws qv::web::dns_error after logging the error code and
// its message; one still busy at the deadline is abandoned (its thread ends on
// its own) and qv::web::connect_timeout is thrown. A stop requested through
// `stop` abandons it the same way at once, with qv::web::cancelled.
Endpoints resolve_before(const NameResolver& resolver, const std::string& host,
                         const std::string& service, Deadline deadline, std::stop_token stop = {});

}  // namespace qv::web
