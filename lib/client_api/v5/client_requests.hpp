#pragma once
// The requests of protocol version 5. Each is complete once constructed and
// writes its members in the order the service reads them, the customer and
// session ids first.

#include "client_api/out_serializable.hpp"
#include "client_api/v5/task_state.hpp"
#include "json/json_value.hpp"

#include <string>

namespace qv::client_api::v5 {

class ClientRequest : public OutSerializable {
public:
    ClientRequest(std::string customer_id, std::string session_id);

    // "customerId", "sessionId"
    void write(JsonObjectReader& object) const override;

private:
    const std::string customer_id_;
    const std::string session_id_;
};

class ClientAuthenticateRequest : public ClientRequest {
public:
    using ClientRequest::ClientRequest;
};

class ClientAssociateRequest : public ClientRequest {
public:
    using ClientRequest::ClientRequest;
};

class ClientTaskRequest : public ClientRequest {
public:
    ClientTaskRequest(std::string customer_id, std::string session_id, std::string task_id);

    // then "taskId"
    void write(JsonObjectReader& object) const override;

private:
    const std::string task_id_;
};

class ClientSignTaskRequest : public ClientRequest {
public:
    ClientSignTaskRequest(std::string customer_id, std::string session_id, std::string task_id,
                          TaskState task_state);

    // then "taskId", "taskState"; a state other than the two throws
    // qv::json::JsonConversionError.
    void write(JsonObjectReader& object) const override;

private:
    const std::string task_id_;
    const TaskState task_state_;
};

class ClientActivateProximityRequest : public ClientRequest {
public:
    // `device` is the JSON object of the chosen device's property item.
    ClientActivateProximityRequest(std::string customer_id, std::string session_id,
                                   std::string purchase_id, std::string signature,
                                   json::JsonValue device);

    // then "purchaseId", "signature", "device"
    void write(JsonObjectReader& object) const override;

private:
    const std::string purchase_id_;
    const std::string signature_;
    const json::JsonValue device_;
};

}  // namespace qv::client_api::v5
