#pragma once
// The responses of protocol version 5, each read from the reply object. The
// first member that fails ends the construction with its exception.

#include "client_api/task.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qv::client_api {
class JsonObjectReader;
}

namespace qv::client_api::v5 {

class ClientResponse {
public:
    // "otpKey": optional Base64 text. A character outside the alphabet is no
    // error: the key is the bytes decoded before it.
    explicit ClientResponse(const JsonObjectReader& object);
    virtual ~ClientResponse() = default;

    // The decoded bytes.
    const std::optional<std::string>& otp_key() const { return otp_key_; }

private:
    std::optional<std::string> otp_key_;
};

class ClientAssociateResponse : public ClientResponse {
public:
    using ClientResponse::ClientResponse;
};

class ClientActivateProximityResponse : public ClientResponse {
public:
    // then "puc": optional string
    explicit ClientActivateProximityResponse(const JsonObjectReader& object);

    const std::optional<std::string>& puc() const { return puc_; }

private:
    std::optional<std::string> puc_;
};

class ClientTaskResponse : public ClientResponse {
public:
    // then "task": object
    explicit ClientTaskResponse(const JsonObjectReader& object);

    const Task& task() const { return task_; }

private:
    Task task_;
};

class ClientSignTaskResponse : public ClientResponse {
public:
    // then "result": boolean, required; then "status": optional 32-bit integer
    explicit ClientSignTaskResponse(const JsonObjectReader& object);

    bool result() const { return result_; }
    const std::optional<std::int32_t>& status() const { return status_; }

private:
    bool result_;
    std::optional<std::int32_t> status_;
};

}  // namespace qv::client_api::v5
