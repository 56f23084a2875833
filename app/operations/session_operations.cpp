#include "operations/session_operations.hpp"

#include "client_api/api_client.hpp"
#include "client_api/v5/client_requests.hpp"
#include "client_api/v5/client_responses.hpp"
#include "operations/service_exchange.hpp"

#include <boost/current_function.hpp>
#include <boost/make_shared.hpp>

#include <utility>

namespace tevrin {
namespace {

template <class Request, class Response>
int run_session_exchange(Context& context, const qv::web::Uri& server, const char* endpoint,
                         const std::string& customer_id, const std::string& session_id) {
    if (qv::client_api::get_api_version(server) != kSupportedApiVersion) {
        return kResultUnknownApiVersion;
    }
    const Request request(customer_id, session_id);
    const auto response = exchange_with_service<Response>(context, server, endpoint, request);
    return response ? kResultSuccess : kResultFailure;
}

}  // namespace

std::unique_ptr<AssociateOperation> AssociateOperation::create(
    const boost::shared_ptr<Context>& context, const qv::web::Uri& server,
    const std::string& customer_id, const std::string& session_id) {
    const qv::web::Uri checked =
        checked_service_uri(server, "AssociateOperation", BOOST_CURRENT_FUNCTION);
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

AssociateOperationHemmer2::AssociateOperationHemmer2(boost::shared_ptr<Context> context,
                                                     const qv::web::Uri& server,
                                                     std::string customer_id,
                                                     std::string session_id)
    : AssociateOperation(std::move(context)),
      server_(server),
      customer_id_(std::move(customer_id)),
      session_id_(std::move(session_id)) {}

void AssociateOperationHemmer2::run() {
    result_ = run_session_exchange<qv::client_api::v5::ClientAssociateRequest,
                                   qv::client_api::v5::ClientAssociateResponse>(
        context(), server_, "associate", customer_id_, session_id_);
}

AuthenticateOperationHemmer2::AuthenticateOperationHemmer2(boost::shared_ptr<Context> context,
                                                           const qv::web::Uri& server,
                                                           std::string customer_id,
                                                           std::string session_id)
    : AuthenticateOperation(std::move(context)),
      server_(server),
      customer_id_(std::move(customer_id)),
      session_id_(std::move(session_id)) {}

void AuthenticateOperationHemmer2::run() {
    result_ = run_session_exchange<qv::client_api::v5::ClientAuthenticateRequest,
                                   qv::client_api::v5::ClientResponse>(
        context(), server_, "authenticate", customer_id_, session_id_);
}

}  // namespace tevrin
