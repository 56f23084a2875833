#pragma once
// The version-5 front of the service client used by the operations: sends one
// request message and turns transport failures into the client's own errors.

#include "client_api/api_client.hpp"
#include "client_api/out_serializable.hpp"

#include <stop_token>
#include <string>

namespace qv::client_api::v5 {

class AppClient {
public:
    // As ApiClient's: the exchange stops with `stop`, or else with the
    // context's stop_token().
    AppClient(AuthenticatorContext& context, database::DatabaseConnection& database,
              const web::Uri& server);
    AppClient(AuthenticatorContext& context, database::DatabaseConnection& database,
              const web::Uri& server, const std::stop_token& stop);

    // Sends `request` to the endpoint `path`. Transport failures are thrown as
    // the client's network errors (or the proxy error they were),
    // InsufficientPermissions and an exchange cut by its stop
    // (qv::web::cancelled) as themselves; any other failure returns normally
    // with status() 3, which the caller reads as no reply.
    void send(const std::string& path, const OutSerializable& request);

    int status() const { return client_.status(); }
    const std::string& response_body() const { return client_.response_body(); }

private:
    ApiClient client_;
};

}  // namespace qv::client_api::v5
