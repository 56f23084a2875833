#pragma once
// Runs one ClientConnection::connect to its end and names the outcome.

#include "web/client/client_connection.hpp"
#include "web/client/client_failure.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <string>

namespace qv::web::test {

struct ConnectOutcome {
    std::string failure;  // as failure_of names it
    int calls = 0;        // how often the handler ran
};

inline ConnectOutcome run_connect(ClientConnection& connection) {
    ConnectOutcome outcome;
    connection.connect([&](boost::exception_ptr error) {
        outcome.failure = failure_of(error);
        ++outcome.calls;
    });
    connection.get_io_service().run();
    connection.get_io_service().restart();
    return outcome;
}

inline ProxySetting proxy_at(ProxySetting::Type type, const std::string& address,
                             const std::string& user = "", const std::string& password = "") {
    return ProxySetting(type, Uri("//" + address), user, password);
}

}  // namespace qv::web::test
