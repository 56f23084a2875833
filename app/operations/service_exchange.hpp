#pragma once
// The exchange every operation makes: one version-5 request to one endpoint
// through a service client made for this run, its reply read as the
// operation's response type, and any "otpKey" in it kept for the server.

#include "client_api/json_object_reader.hpp"
#include "client_api/out_serializable.hpp"
#include "client_api/v5/app_client.hpp"
#include "database/server_table.hpp"
#include "json/json_value.hpp"
#include "operations/context.hpp"
#include "web/uri/uri.hpp"

#include <optional>
#include <stop_token>
#include <string>

namespace tevrin {

// No response when the service did not answer with data; transport failures
// and a reply that does not read as `Response` throw, and so does the exchange
// given up at its next step once `stop` is requested.
template <class Response>
std::optional<Response> exchange_with_service(Context& context, const qv::web::Uri& server,
                                              const std::string& endpoint,
                                              const qv::client_api::OutSerializable& request,
                                              const std::stop_token& stop) {
    qv::client_api::v5::AppClient client(context, context.database(), server, stop);
    client.send(endpoint, request);
    if (client.status() != 0) {
        return std::nullopt;
    }
    qv::json::JsonValue reply = qv::json::read_json_value(client.response_body());
    std::optional<Response> response(std::in_place, qv::client_api::JsonObjectReader(reply));
    if (const auto& key = response->otp_key()) {
        qv::database::server_put_bytes(context.database(), server.host(), "otp_key",
                                       reinterpret_cast<const unsigned char*>(key->data()),
                                       static_cast<int>(key->size()));
    }
    return response;
}

}  // namespace tevrin
