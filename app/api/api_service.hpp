#pragma once
// A service of the local API: a directory ("/api/1", "/api/2") whose files are
// its methods. "/api/2/status.json" calls the method "status" and answers its
// JSON; "status.jsonp" wraps the same JSON in the page's callback. Parameters
// come from the query; the reply headers are the local server's own.

#include "operations/call.hpp"
#include "web/http/http_request.hpp"
#include "web/server/web_reply.hpp"
#include "web/uri/uri.hpp"

#include <boost/core/noncopyable.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tevrin::tevrin_api::v2 {

enum ApiServiceState : int {
    kApiIdle = 0,
    kApiBusy = 1,
};

// {"statusCode":200}
struct StatusCodeResponse {
    int status_code;
};
std::string write_status_code_response(const StatusCodeResponse& response);

// {"statusCode":200,"PUC":"..."}, "PUC" only when there is one.
struct ActivateProximityResponse {
    int status_code;
    std::optional<std::string> puc;
};
std::string write_activate_proximity_response(const ActivateProximityResponse& response);

inline std::string write_response(const StatusCodeResponse& response) {
    return write_status_code_response(response);
}
inline std::string write_response(const ActivateProximityResponse& response) {
    return write_activate_proximity_response(response);
}

// The callback of a JSONP reply: the request's "callback" when it is 1 to 128
// of [A-Za-z0-9_$.], else empty. Anything else could turn the reply into a
// script of the caller's choosing, so it is never echoed.
std::string jsonp_callback(const qv::web::Uri& request_uri);

// The statusCode for the exception being handled: 599 for the web layer's
// time-outs, 400 for everything else. Call only inside a catch block.
int exception_status_code();

// Sets "api" to the authentication service's own endpoint (its host is a
// build input) unless the query has an "api" parameter, even an empty one.
void add_default_api_parameter(qv::web::Uri& parameters);

class ApiService : private boost::noncopyable {
public:
    using StateSignal = boost::signals2::signal<void(ApiServiceState)>;

    class Method : private boost::noncopyable {
    public:
        virtual ~Method() = default;
        // The reply's JSON text.
        virtual std::string invoke(const qv::web::Uri& parameters, Call& call) = 0;
        // ".json" and ".jsonp", compared exactly.
        virtual bool supports_format(const std::string& extension) const = 0;
    };

    template <class Service, class Response>
    class MethodImpl : public Method {
    public:
        using Member = Response (Service::*)(const qv::web::Uri&, Call&);
        MethodImpl(Member member, Service* service) : member_(member), service_(service) {}

        std::string invoke(const qv::web::Uri& parameters, Call& call) override {
            return write_response((service_->*member_)(parameters, call));
        }
        bool supports_format(const std::string& extension) const override {
            return extension == ".json" || extension == ".jsonp";
        }

    private:
        Member member_;
        Service* service_;  // owns this method
    };

    // Whether a method can wait: for the service, a proxy or the user.
    enum class Timing { kAtOnce, kMayWait };

    explicit ApiService(std::string prefix) : prefix_(std::move(prefix)) {}

    // True when the request named a method of this service in a supported
    // format; the reply content is then set. False leaves the reply as it was.
    // Observers of the state signal hear busy before the method and idle after
    // it, also when it throws (the exception then leaves dispatch). The method
    // runs for `call`: it stops waiting once the call stops.
    bool dispatch(const qv::web::HttpRequest& request, qv::web::WebReply& reply, Call& call);

    // For a request that names a method of this service in a supported
    // format: logs in one line that `method` was refused because of `reason`
    // and sets the reply content to {"statusCode":400} in the request's format
    // without running the method, then true. False leaves the reply as it was.
    bool refuse(const qv::web::HttpRequest& request, qv::web::WebReply& reply,
                const char* reason) const;

    // Whether dispatch would run a method that can wait: such a call must not
    // run on a server's I/O thread.
    bool may_wait(const qv::web::HttpRequest& request) const;

    StateSignal& state_signal() { return state_signal_; }

protected:
    // A name registered again replaces the earlier method.
    template <class Service, class Response>
    void register_method(const std::string& name,
                         Response (Service::*member)(const qv::web::Uri&, Call&), Service* service,
                         Timing timing = Timing::kMayWait) {
        methods_[name] = boost::make_shared<MethodImpl<Service, Response>>(member, service);
        if (timing == Timing::kAtOnce) {
            at_once_.insert(name);
        } else {
            at_once_.erase(name);
        }
    }

private:
    // Sets `text` as the reply's content, wrapped in the page's callback for
    // ".jsonp".
    static void set_json(const qv::web::HttpRequest& request, std::string text,
                         qv::web::WebReply& reply);
    void emit_state(ApiServiceState state);
    // The method the request names in a format it supports, with its name;
    // nothing when this service declines the request.
    std::optional<std::pair<std::string, Method*>> find_method(
        const qv::web::HttpRequest& request) const;

    std::string prefix_;
    std::map<std::string, boost::shared_ptr<Method>> methods_;
    std::set<std::string> at_once_;
    StateSignal state_signal_;
};

}  // namespace tevrin::tevrin_api::v2
