/*
 * Builds each version 5 response from a reply object; every derived constructor runs
 * ClientResponse first, so "otpKey" is read before the derived fields.
 */
#include "client_api/v5/client_responses.hpp"

#include "client_api/json_object_reader.hpp"
#include "core/encoding.hpp"

namespace qv::client_api::v5 {

ClientResponse::ClientResponse(const JsonObjectReader& object) {
    // An absent key leaves otp_key_ empty; a present one always gives a value, possibly empty,
    // because base64_decode never throws.
    if (const auto key = object.get_optional_string("otpKey")) {
        otp_key_ = base64_decode(*key);
    }
}

ClientActivateProximityResponse::ClientActivateProximityResponse(const JsonObjectReader& object)
    : ClientResponse(object), puc_(object.get_optional_string("puc")) {}

ClientTaskResponse::ClientTaskResponse(const JsonObjectReader& object)
    : ClientResponse(object), task_(object.get_task("task")) {}

ClientSignTaskResponse::ClientSignTaskResponse(const JsonObjectReader& object)
    : ClientResponse(object),
      result_(object.get_bool("result")),
      status_(object.get_optional_int("status")) {}

}  // namespace qv::client_api::v5
