#pragma once
// A simulator of the service, a test context and one service client per
// exchange, as each operation of the agent makes its own.

#include "client_api/api_client.hpp"
#include "client_api/errors.hpp"
#include "client_api/service_test_context.hpp"
#include "client_api/simulator_log.hpp"
#include "simulator/auth_service.hpp"
#include "web/errors.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qv::test {

// How an exchange ended, as the service client reports it.
enum class Outcome {
    done,
    not_authenticated,
    insufficient_permissions,
    failed,
    network_error,
    other,
};

inline std::ostream& operator<<(std::ostream& out, Outcome outcome) {
    static const char* const kNames[] = {"done",   "not_authenticated", "insufficient_permissions",
                                         "failed", "network_error",     "other"};
    return out << kNames[static_cast<int>(outcome)];
}

inline Outcome outcome_of(const boost::exception_ptr& error) {
    if (!error) {
        return Outcome::done;
    }
    try {
        boost::rethrow_exception(error);
    } catch (const client_api::InsufficientPermissions&) {
        return Outcome::insufficient_permissions;
    } catch (const client_api::NotAuthenticated&) {
        return Outcome::not_authenticated;
    } catch (const client_api::Error&) {
        return Outcome::failed;
    } catch (const web::ProxyException&) {
        return Outcome::network_error;
    } catch (...) {
        return Outcome::other;
    }
}

class ServiceExchangeTest : public ::testing::Test {
protected:
    struct Result {
        Outcome outcome;
        int status;
        std::string body;
    };

    // One exchange of `body` with the "authenticate" endpoint.
    Result exchange(const std::string& body = R"({"customerId":"c"})") {
        client_api::ApiClient client(context_, context_.database(), server_);
        boost::exception_ptr error;
        client.send("authenticate", body, error);
        return {outcome_of(error), client.status(), client.response_body()};
    }

    std::vector<LoggedRequest> log() const { return parse_simulator_log(simulator_.log()); }

    std::vector<std::string> kinds() const {
        std::vector<std::string> kinds;
        for (const LoggedRequest& request : log()) {
            kinds.push_back(request.kind);
        }
        return kinds;
    }

    AuthServiceSimulator simulator_;
    ServiceTestContext context_;
    web::Uri server_{simulator_.base_uri()};
};

}  // namespace qv::test
