#include "operations/activate_proximity_operation.hpp"

#include "client_api/api_client.hpp"
#include "client_api/v5/client_requests.hpp"
#include "client_api/v5/client_responses.hpp"
#include "device/property_item.hpp"
#include "operations/service_exchange.hpp"

#include <utility>

namespace tevrin {

ActivateProximityOperation::ActivateProximityOperation(
    boost::shared_ptr<Context> context, const qv::web::Uri& server, std::string customer_id,
    std::string purchase_id, std::string signature, qv::ProximityDevice device)
    : Operation(std::move(context)),
      server_(server),
      customer_id_(std::move(customer_id)),
      purchase_id_(std::move(purchase_id)),
      signature_(std::move(signature)),
      device_(std::move(device)) {}

void ActivateProximityOperation::run() {
    if (qv::client_api::get_api_version(server_) != kSupportedApiVersion) {
        result_ = kResultUnknownApiVersion;
        return;
    }
    qv::device::v5::PropertyItem item("bluetooth");
    item.add_property("name", device_.name);
    item.add_property("address", device_.address);
    const qv::client_api::v5::ClientActivateProximityRequest request(
        customer_id_, context().session_id(), purchase_id_, signature_,
        qv::device::v5::to_json(item));
    const auto response =
        exchange_with_service<qv::client_api::v5::ClientActivateProximityResponse>(
            context(), server_, "activateProximity", request);
    if (!response || !response->puc()) {
        result_ = kResultFailure;
        return;
    }
    puc_ = *response->puc();
    result_ = kResultSuccess;
}

}  // namespace tevrin
