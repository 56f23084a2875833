/*
 * Routes a local HTTP request to the method its path names and answers that method's JSON, plain
 * or wrapped for JSONP. find_method is the single gate: dispatch, refuse and may_wait each start
 * from it, so a request one of them declines is declined by all three. dispatch brackets the
 * method with busy and idle on the state signal, adds the default "api" parameter to a copy of the
 * query, and passes the method's text to set_json. refuse writes a 400 status in the same format
 * without running anything. The free functions build the JSON bodies and the statusCode that
 * callers derive from a caught exception.
 */
#include "api/api_service.hpp"

#include "client_api/service_values.hpp"
#include "core/exception.hpp"
#include "core/log.hpp"
#include "json/json_value.hpp"
#include "web/errors.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace tevrin::tevrin_api::v2 {
namespace {

// A longer callback is dropped, not cut short, so jsonp_callback answers empty for it.
constexpr std::size_t kMaxCallbackLength = 128;

// Admits a dotted path such as a.b.c, but no parenthesis, quote, semicolon or space that could end
// the call or start another statement.
bool is_callback_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '.';
}

// Emits idle when the method's scope ends, however it ends.
class IdleOnExit {
public:
    explicit IdleOnExit(std::function<void()> emit) : emit_(std::move(emit)) {}
    // Runs during unwinding too; emit_state, the only function handed in, catches whatever
    // observers throw, so nothing escapes this destructor.
    ~IdleOnExit() { emit_(); }
    IdleOnExit(const IdleOnExit&) = delete;
    IdleOnExit& operator=(const IdleOnExit&) = delete;

private:
    std::function<void()> emit_;
};

}  // namespace

std::string write_status_code_response(const StatusCodeResponse& response) {
    return qv::json::write_json_value(
        qv::json::JsonMembers{{"statusCode", qv::json::JsonValue(response.status_code)}});
}

std::string write_activate_proximity_response(const ActivateProximityResponse& response) {
    qv::json::JsonMembers members{{"statusCode", qv::json::JsonValue(response.status_code)}};
    if (response.puc) {
        members.emplace_back("PUC", qv::json::JsonValue(*response.puc));
    }
    return qv::json::write_json_value(members);
}

std::string jsonp_callback(const qv::web::Uri& request_uri) {
    const std::string callback = qv::web::get_query_parameter(request_uri, "callback");
    if (callback.empty() || callback.size() > kMaxCallbackLength ||
        !std::all_of(callback.begin(), callback.end(), is_callback_char)) {
        return {};
    }
    return callback;
}

int exception_status_code() {
    try {
        // Rethrows the exception in flight so that the catch clauses sort it by type; both
        // time-out types map to 599.
        throw;
    } catch (const qv::web::timeout&) {
        return 599;
    } catch (const qv::web::connect_timeout&) {
        return 599;
    } catch (...) {
        return 400;
    }
}

void add_default_api_parameter(qv::web::Uri& parameters) {
    // The default is scheme-relative, starting with "//", and read_service_uri accepts an empty
    // scheme.
    if (!qv::web::has_query_parameter(parameters, "api")) {
        qv::web::set_query_parameter(
            parameters, "api",
            std::string("//") + qv::client_api::service::kApiHost + ":443/clientapi/5");
    }
}

void ApiService::emit_state(ApiServiceState state) {
    try {
        state_signal_(state);
    } catch (...) {
        // An observer's failure must neither keep a method from running nor
        // replace its reply.
        LogFormat(qv::kLogError, "Unhandled exception: %s", qv::describe_current_exception());
    }
}

std::optional<std::pair<std::string, ApiService::Method*>> ApiService::find_method(
    const qv::web::HttpRequest& request) const {
    const qv::web::UriPath path = request.uri().uri_path();
    // For "/api/2/status.json" the parent "/api/2" must equal prefix_ exactly, the stem "status"
    // picks the method, and that method checks ".json".
    if (path.parent_path().text() != prefix_) {
        return std::nullopt;
    }
    const auto found = methods_.find(path.stem());
    if (found == methods_.end() || !found->second->supports_format(path.extension())) {
        return std::nullopt;
    }
    return std::make_pair(found->first, found->second.get());
}

bool ApiService::may_wait(const qv::web::HttpRequest& request) const {
    const auto found = find_method(request);
    // A request that no method takes is answered false.
    return found && at_once_.count(found->first) == 0;
}

void ApiService::set_json(const qv::web::HttpRequest& request, std::string text,
                          qv::web::WebReply& reply) {
    if (request.uri().uri_path().extension() == ".jsonp") {
        text = qv::json::wrap_jsonp(jsonp_callback(request.uri()), text);
    }
    reply.set_content(qv::web::SharedBuffer(text));
}

bool ApiService::dispatch(const qv::web::HttpRequest& request, qv::web::WebReply& reply,
                          Call& call) {
    const auto found = find_method(request);
    if (!found) {
        return false;
    }
    emit_state(kApiBusy);
    // Built only after busy is emitted, so idle follows busy even when add_default_api_parameter
    // or invoke throws.
    const IdleOnExit idle([this] { emit_state(kApiIdle); });
    // A copy, so the default "api" never changes the request's own URI.
    qv::web::Uri parameters = request.uri();
    add_default_api_parameter(parameters);
    set_json(request, found->second->invoke(parameters, call), reply);
    return true;
}

bool ApiService::refuse(const qv::web::HttpRequest& request, qv::web::WebReply& reply,
                        const char* reason) const {
    const auto found = find_method(request);
    if (!found) {
        return false;
    }
    log_message(qv::kLogWarning, found->first + ": refused, " + reason);
    set_json(request, write_status_code_response({400}), reply);
    return true;
}

}  // namespace tevrin::tevrin_api::v2
