/*
 * Implements the factories and exchanges of the associate and authenticate operations. Each create
 * normalises and version-checks the service URI before it builds the concrete class, so a wrong
 * version throws before any operation exists. Each concrete exchange names its endpoint and its
 * request and response types. send builds the request from the stored customer and session ids and
 * turns the outcome into a result code.
 */
#include "operations/session_operations.hpp"

#include "client_api/v5/client_requests.hpp"
#include "client_api/v5/client_responses.hpp"
#include "operations/service_exchange.hpp"

#include <boost/current_function.hpp>

#include <utility>

namespace tevrin {

// The result is kResultSuccess only when the service answered with data that read as Response. A
// nonzero status gives kResultFailure, and transport or parse errors throw out to
// Operation::execute, which maps them.
template <class Base>
template <class Request, class Response>
int SessionOperation<Base>::send(const char* endpoint) {
    const Request request(customer_id_, session_id_);
    const auto response = exchange_with_service<Response>(this->context(), this->server(), endpoint,
                                                          request, this->stop_token());
    return response ? kResultSuccess : kResultFailure;
}

std::unique_ptr<AssociateOperation> AssociateOperation::create(
    const boost::shared_ptr<Context>& context, const qv::web::Uri& server,
    const std::string& customer_id, const std::string& session_id) {
    const qv::web::Uri checked =
        checked_service_uri(server, "AssociateOperation", BOOST_CURRENT_FUNCTION);
    // The operation is given the normalised URI rather than the caller's, so run() checks the same
    // version the factory accepted.
    return std::make_unique<AssociateOperationHemmer2>(context, checked, customer_id, session_id);
}

std::unique_ptr<AuthenticateOperation> AuthenticateOperation::create(
    const boost::shared_ptr<Context>& context, const qv::web::Uri& server,
    const std::string& customer_id, const std::string& session_id) {
    const qv::web::Uri checked =
        checked_service_uri(server, "AuthenticateOperation", BOOST_CURRENT_FUNCTION);
    return std::make_unique<AuthenticateOperationHemmer2>(context, checked, customer_id,
                                                          session_id);
}

int AssociateOperationHemmer2::exchange() {
    return send<qv::client_api::v5::ClientAssociateRequest,
                qv::client_api::v5::ClientAssociateResponse>("associate");
}

int AuthenticateOperationHemmer2::exchange() {
    // Authenticate reads its reply as the plain ClientResponse type.
    return send<qv::client_api::v5::ClientAuthenticateRequest, qv::client_api::v5::ClientResponse>(
        "authenticate");
}

}  // namespace tevrin
