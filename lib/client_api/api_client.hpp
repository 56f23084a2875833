#pragma once
// Posts one application body to one endpoint of the authentication service and
// drives the authenticator's steps (handshake, challenge, data) until the
// exchange ends, on the web client's io service.

#include "client_api/authenticator/authenticator.hpp"
#include "client_api/authenticator/authenticator_context.hpp"
#include "web/client/output_string_stream.hpp"
#include "web/client/web_client.hpp"
#include "web/proxy/proxy_setting.hpp"
#include "web/uri/uri.hpp"

#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <stop_token>
#include <string>

namespace qv::database {
class DatabaseConnection;
}

namespace qv::client_api {

class ApiClient {
public:
    using Completion = boost::function<void(boost::exception_ptr)>;

    // Bounds on one exchange, far beyond what any sequence the service may ask
    // for needs (the longest takes two handshakes and four or five posts, when a
    // channel ends and the new one is challenged again). A service that keeps
    // answering Resend beyond them would hold the context's operation lock for
    // ever; each POST has the web client's own time limit besides.
    static constexpr int kMaxHandshakes = 3;
    static constexpr int kMaxPosts = 10;
    static constexpr std::chrono::seconds kTimeLimit{120};

    // The exchange is given up once `stop` is requested: no request is sent
    // from then on, and the one under way is cut (qv::web::cancelled, naming
    // the endpoint, the peer and the request). The first form stops with the
    // context's own stop_token().
    ApiClient(AuthenticatorContext& context, database::DatabaseConnection& database,
              const web::Uri& server);
    ApiClient(AuthenticatorContext& context, database::DatabaseConnection& database,
              const web::Uri& server, const std::stop_token& stop);
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // Starts an exchange and returns; it progresses while the web client's io
    // service runs. `body` must outlive the exchange. Throws at once when no
    // authenticator can be had (no server key, not API version 5). A request
    // that went out and got no byte of reply ends the exchange without a call
    // of `completion`, with status() 3; it is never sent again.
    void post(const std::string& path, const std::string& body, Completion completion);
    // The same exchange run to its end on this thread; `error` then holds its
    // failure or is empty.
    void send(const std::string& path, const std::string& body, boost::exception_ptr& error);

    // 3 while an exchange runs or after it failed; the application status after
    // one that ended with Done (0: response_body() holds the reply).
    int status() const { return status_; }
    const std::string& response_body() const { return response_body_; }

    void handle_post(boost::exception_ptr error);

private:
    // Writes and posts the next request; throws when it would pass a bound, or
    // the exchange was stopped.
    void send_step();
    // Throws qv::web::cancelled once the exchange is stopped.
    void throw_if_stopped() const;
    // qv::web::cancelled for the exchange cut at `point` ("before its request
    // 2", "during its request 1 ...").
    boost::exception_ptr cut(const std::string& point) const;
    // Lets the authenticator judge the reply; on Done keeps its body and status.
    AuthenticatorVerdict judge_response();
    // "reply with HTTP status N[, application status M]", for the errors that
    // end an exchange on the last reply.
    std::string reply_description(bool with_application_status) const;
    void finish(boost::exception_ptr error);

    AuthenticatorContext& context_;
    web::Uri server_;
    std::stop_token stop_;
    web::ProxySetting proxy_;
    web::WebClient web_client_;
    web::OutputStringStream response_sink_;
    web::Uri endpoint_;
    const std::string* application_body_ = nullptr;
    std::string response_body_;
    Completion completion_;
    boost::shared_ptr<Authenticator> authenticator_;
    int status_ = 0;
    int http_status_ = 0;
    int posts_ = 0;
    int handshakes_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    // The body of the POST under way; the web client sends it from here.
    std::string request_body_;
};

// The authenticator for an exchange with `server`. Throws ZotKeyNotFound without
// a server key, std::invalid_argument "Invalid api version N" for a version
// other than 5 and boost::bad_lexical_cast when the path names none.
boost::shared_ptr<Authenticator> aquire_authenticator(AuthenticatorContext& context,
                                                      const web::Uri& server);

// The last path element of a service URI, as a number.
int get_api_version(const web::Uri& server);
// Without a trailing "/", and with the version element "3" appended when the
// path ends in something else.
web::Uri normalize_api_path(const web::Uri& server);

}  // namespace qv::client_api
