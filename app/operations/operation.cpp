#include "operations/operation.hpp"

#include "client_api/api_client.hpp"
#include "client_api/errors.hpp"
#include "core/log.hpp"
#include "operations/call.hpp"
#include "operations/context.hpp"
#include "web/errors.hpp"

#include <boost/exception/get_error_info.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace tevrin {
namespace {

std::string info_or_empty(const std::string* info) {
    return info != nullptr ? *info : std::string();
}

// One line for the failure being handled, called inside its catch block: an
// exchange cut by its call's stop says which exchange, where it was cut and
// why; any other failure is described whole.
void log_failure(const Call& call) {
    try {
        throw;
    } catch (const qv::web::cancelled& cut) {
        log_message(qv::kLogInfo,
                    "Exchange with " +
                        info_or_empty(boost::get_error_info<qv::web::ErrorPeer>(cut)) + " (" +
                        info_or_empty(boost::get_error_info<qv::web::ErrorCall>(cut)) + ") " +
                        info_or_empty(boost::get_error_info<qv::ErrorMessage>(cut)) + ": " +
                        call.stop_reason());
        return;
    } catch (...) {
        // Described below, as the failure it is.
    }
    LogFormat(qv::kLogError, "Operation failed: %s", qv::describe_current_exception());
}

}  // namespace

bool is_success_result(int result) {
    return result >= 1 && result <= 99;
}

UnknownApiVersion::UnknownApiVersion(const std::string& operation, int version) {
    message_ =
        "Unknown version \"" + std::to_string(version) + "\" in operation \"" + operation + "\".";
}

Operation::Operation(boost::shared_ptr<Context> context) : context_(std::move(context)) {}

Operation::~Operation() = default;

void Operation::execute() {
    Call call(std::stop_token(), context_->stop_token());
    execute(call);
}

void Operation::execute(Call& call) {
    try {
        // Behind an exchange that a silent service stretches to its limits, a
        // call waits for its turn; once its page has gone or the program ends
        // it gives the turn up.
        TurnLine::Ticket turn = call.next_place(context_->turn_line());
        if (!turn.wait(call.stop_token())) {
            throw std::runtime_error(std::string("not run: ") + call.stop_reason());
        }
        const Context::DatabaseLock database_lock = context_->lock_database();
        // The settings page may have held the database meanwhile.
        if (call.stopped()) {
            throw std::runtime_error(std::string("not run: ") + call.stop_reason());
        }
        stop_ = call.stop_token();
        run();
    } catch (...) {
        // The turn and the lock are released by now: the mapping below may log.
        failed_ = true;
        exception_result_ = exception_result();
        log_failure(call);
    }
}

int Operation::result() const {
    return failed_ ? exception_result_ : get_result();
}

int Operation::exception_result() {
    using namespace qv::client_api;
    using namespace qv::web;
    // The order matters where a type derives from another; none of these do
    // today, but a later one must not shadow an earlier one.
    try {
        throw;
    } catch (const ZotKeyNotFound&) {
        return kResultKeyNotFound;
    } catch (const qv::ServerCredentialNotFound&) {
        return kResultKeyNotFound;
    } catch (const ZotNetworkException&) {
        return kResultNetworkError;
    } catch (const ZotWebConnectTimeoutException&) {
        return kResultWebConnectTimeout;
    } catch (const ZotSSLConnectTimeoutException&) {
        return kResultSslConnectTimeout;
    } catch (const ZotConnectErrorException&) {
        return kResultConnectError;
    } catch (const ZotDNSErrorException&) {
        return kResultDnsError;
    } catch (const ZotLoginFailedException&) {
        return kResultLoginFailed;
    } catch (const ZotSocketReadErrorException&) {
        return kResultSocketReadError;
    } catch (const ZotSocketWriteErrorException&) {
        return kResultSocketWriteError;
    } catch (const ProxyException&) {
        return kResultProxyError;
    } catch (const ProxyResponseErrorException&) {
        return kResultProxyResponseError;
    } catch (const ProxySocksServerFailedException&) {
        return kResultProxySocksServerFailed;
    } catch (const ProxyConnectNotAllowedException&) {
        return kResultProxyConnectNotAllowed;
    } catch (const ProxyNetworkUnreachableException&) {
        return kResultProxyNetworkUnreachable;
    } catch (const ProxyHostUnreachableException&) {
        return kResultProxyHostUnreachable;
    } catch (const ProxyConnectionRefusedException&) {
        return kResultProxyConnectionRefused;
    } catch (const ProxyTTLExpiredException&) {
        return kResultProxyTtlExpired;
    } catch (const ProxyCommandNotSupportedException&) {
        return kResultProxyCommandNotSupported;
    } catch (const ProxyAddressNotSupportedException&) {
        return kResultProxyAddressNotSupported;
    } catch (const InsufficientPermissions&) {
        return kResultInsufficientPermissions;
    } catch (...) {
        return kResultFailure;
    }
}

bool speaks_supported_version(const qv::web::Uri& server) {
    return qv::client_api::get_api_version(server) == kSupportedApiVersion;
}

qv::web::Uri checked_service_uri(const qv::web::Uri& server, const char* operation,
                                 const char* factory) {
    qv::web::Uri normalized = qv::client_api::normalize_api_path(server);
    const int version = qv::client_api::get_api_version(normalized);
    if (version != kSupportedApiVersion) {
        qv::detail::throw_with(UnknownApiVersion(operation, version), factory);
    }
    return normalized;
}

}  // namespace tevrin
