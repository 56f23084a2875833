#pragma once
// What the service client needs from its owner: the server key, one
// authenticator per server lent for each exchange, and requests that carry the
// application's identity.

#include "client_api/authenticator/authenticator.hpp"
#include "web/http/http_request.hpp"
#include "web/uri/uri.hpp"

#include <boost/shared_ptr.hpp>

#include <stop_token>

namespace qv::client_api {

class AuthenticatorContext {
public:
    virtual ~AuthenticatorContext() = default;

    virtual bool has_server_key() = 0;
    // Lends the authenticator of `server` for one exchange.
    virtual boost::shared_ptr<Authenticator> aquire_authenticator(const web::Uri& server) = 0;
    // Takes it back after an exchange that ended with Done, so that the next one
    // keeps its open channel.
    virtual void save_authenticator(const web::Uri& server,
                                    boost::shared_ptr<Authenticator> authenticator) = 0;
    virtual boost::shared_ptr<web::HttpRequest> make_http_request(const web::Uri& uri) = 0;
    // Stopped when the owner ends: an exchange under way is then given up.
    virtual std::stop_token stop_token() const { return {}; }
};

}  // namespace qv::client_api
