#pragma once
// What the service client asks of the party that wraps its messages for one
// server: the body to send for an application message, and what a reply means.

#include "web/http/http_request.hpp"
#include "web/http/http_response.hpp"

#include <boost/uuid/uuid.hpp>

#include <ostream>
#include <string>

namespace qv::client_api {

enum class AuthenticatorVerdict : int {
    Done = 0,
    Resend = 1,
    NotAuthenticated = 2,
    Failed = 3,
    NetworkError = 4,
    InsufficientPermissions = 5,
};

class Authenticator {
public:
    virtual ~Authenticator() = default;

    // Writes the HTTP body that carries `body` (the JSON text of a message) to
    // `out`; `request` is left as it is.
    virtual void write_request(const web::HttpRequest& request, const std::string& body,
                               std::ostream& out, bool proximity) = 0;
    // Judges the reply to the last body written. On Done the reply's application
    // body has been written to `out`.
    virtual AuthenticatorVerdict handle_response(const web::HttpResponse& response,
                                                 const std::string& body, std::ostream& out) = 0;
    // The application status of the last data reply; 3 before any.
    virtual int status() const = 0;
    virtual void set_device_id(const boost::uuids::uuid& device_id) = 0;
};

}  // namespace qv::client_api
