/*
 * Defines the version-5 request bodies. Each write first emits the customer and session ids
 * through ClientRequest::write, then the members of its own kind, so every body starts with
 * customerId and sessionId. Constructors take their strings by value and move them into the
 * fields, so callers that pass temporaries avoid a copy.
 */
#include "client_api/v5/client_requests.hpp"

#include "client_api/json_object_reader.hpp"

namespace qv::client_api::v5 {

ClientRequest::ClientRequest(std::string customer_id, std::string session_id)
    : customer_id_(std::move(customer_id)), session_id_(std::move(session_id)) {}

void ClientRequest::write(JsonObjectReader& object) const {
    object.put("customerId", customer_id_);
    object.put("sessionId", session_id_);
}

ClientTaskRequest::ClientTaskRequest(std::string customer_id, std::string session_id,
                                     std::string task_id)
    : ClientRequest(std::move(customer_id), std::move(session_id)), task_id_(std::move(task_id)) {}

void ClientTaskRequest::write(JsonObjectReader& object) const {
    // Calling the base first fixes the member order the service reads: customerId, sessionId, then
    // taskId.
    ClientRequest::write(object);
    object.put("taskId", task_id_);
}

ClientSignTaskRequest::ClientSignTaskRequest(std::string customer_id, std::string session_id,
                                             std::string task_id, TaskState task_state)
    : ClientRequest(std::move(customer_id), std::move(session_id)),
      task_id_(std::move(task_id)),
      task_state_(task_state) {}

void ClientSignTaskRequest::write(JsonObjectReader& object) const {
    ClientRequest::write(object);
    object.put("taskId", task_id_);
    // The TaskState value is passed to put as it is, so its JSON form depends on the put overload
    // chosen for that type.
    object.put("taskState", task_state_);
}

ClientActivateProximityRequest::ClientActivateProximityRequest(std::string customer_id,
                                                               std::string session_id,
                                                               std::string purchase_id,
                                                               std::string signature,
                                                               json::JsonValue device)
    : ClientRequest(std::move(customer_id), std::move(session_id)),
      purchase_id_(std::move(purchase_id)),
      signature_(std::move(signature)),
      device_(std::move(device)) {}

void ClientActivateProximityRequest::write(JsonObjectReader& object) const {
    ClientRequest::write(object);
    object.put("purchaseId", purchase_id_);
    object.put("signature", signature_);
    // device_ was moved in at construction, so the request owns its own copy of the device
    // description.
    object.put("device", device_);
}

}  // namespace qv::client_api::v5
