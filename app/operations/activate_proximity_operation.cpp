/*
 * Sends the user's chosen Bluetooth device, with the customer, purchase and signature, to the
 * service's activateProximity call and keeps the PUC it answers with. The constructor only stores
 * its arguments. exchange() runs later under ServiceOperation, which supplies the context, the
 * server and the stop token it uses.
 */
#include "operations/activate_proximity_operation.hpp"

#include "client_api/v5/client_requests.hpp"
#include "client_api/v5/client_responses.hpp"
#include "device/property_item.hpp"
#include "operations/service_exchange.hpp"

#include <utility>

namespace tevrin {

ActivateProximityOperation::ActivateProximityOperation(
    boost::shared_ptr<Context> context, const qv::web::Uri& server, std::string customer_id,
    std::string purchase_id, std::string signature, qv::ProximityDevice device)
    : ServiceOperation(std::move(context), server),
      customer_id_(std::move(customer_id)),
      purchase_id_(std::move(purchase_id)),
      signature_(std::move(signature)),
      device_(std::move(device)) {}

int ActivateProximityOperation::exchange() {
    // The device goes out as one property item of kind "bluetooth" carrying its name and address,
    // turned into JSON for the request. The session id comes from the context, which makes one on
    // first use.
    qv::device::v5::PropertyItem item("bluetooth");
    item.add_property("name", device_.name);
    item.add_property("address", device_.address);
    const qv::client_api::v5::ClientActivateProximityRequest request(
        customer_id_, context().session_id(), purchase_id_, signature_,
        qv::device::v5::to_json(item));
    const auto response =
        exchange_with_service<qv::client_api::v5::ClientActivateProximityResponse>(
            context(), server(), "activateProximity", request, stop_token());
    // A missing answer and an answer without a PUC are the same failure. puc_ then stays unset, so
    // puc() keeps returning null.
    if (!response || !response->puc()) {
        return kResultFailure;
    }
    puc_ = *response->puc();
    return kResultSuccess;
}

}  // namespace tevrin
