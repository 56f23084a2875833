/*
 * Wraps ApiClient for version-5 calls. send serializes the request into a body, lets the client
 * run the exchange, and receives any failure as an exception_ptr instead of a throw. It then
 * rethrows that pointer inside a try block. Its catch clauses map each transport error to the
 * client's own exception type, log a fixed line first, and copy the cause's details onto the new
 * error. status and response_body read the ApiClient after send returns.
 */
#include "client_api/v5/app_client.hpp"

#include "client_api/errors.hpp"
#include "client_api/json_object_reader.hpp"
#include "core/exception.hpp"
#include "core/log.hpp"
#include "web/errors.hpp"

namespace qv::client_api::v5 {

AppClient::AppClient(AuthenticatorContext& context, database::DatabaseConnection& database,
                     const web::Uri& server)
    : client_(context, database, server) {}

AppClient::AppClient(AuthenticatorContext& context, database::DatabaseConnection& database,
                     const web::Uri& server, const std::stop_token& stop)
    : client_(context, database, server, stop) {}

void AppClient::send(const std::string& path, const OutSerializable& request) {
    const std::string body = write_request_body(request);
    boost::exception_ptr error;
    client_.send(path, body, error);
    // An empty pointer after the call means the exchange succeeded, and the status and body are
    // left for the caller to read.
    if (!error) {
        return;
    }

// Logs `text` and throws a new `thrown` in place of the caught error, carrying
// what the caught one said failed (call, peer, error code).
#define QV_MAP_ERROR(caught, text, thrown)                      \
    catch (const caught& cause) {                               \
        LogText(kLogInfo, text);                                \
        QV_THROW_OBJECT(web::with_details_of(thrown(), cause)); \
    }
    // Rethrowing lets ordinary catch clauses choose by type. The handlers are tried in order, so
    // an exception derived from two listed types goes to the first that matches.
    try {
        boost::rethrow_exception(error);
    }
    // Each use of the macro expands to one catch clause. The proxy errors are thrown again as new
    // objects of their own type, so they also carry the copied details and get a log line.
    QV_MAP_ERROR(web::timeout, "ZotNetworkException: Web connect Timeout(10).",
                 ZotWebConnectTimeoutException)
    QV_MAP_ERROR(web::connect_error, "ZotNetworkException: Connect error.",
                 ZotConnectErrorException)
    QV_MAP_ERROR(web::connect_timeout, "ZotNetworkException: SSL Connect_timeout(30).",
                 ZotSSLConnectTimeoutException)
    QV_MAP_ERROR(web::dns_error, "ZotNetworkException: Dns error.", ZotDNSErrorException)
    QV_MAP_ERROR(AuthenticationFailed, "ZotNetworkException: Login Failed.",
                 ZotLoginFailedException)
    QV_MAP_ERROR(web::read_error, "ZotNetworkException: Socket reader error.",
                 ZotSocketReadErrorException)
    QV_MAP_ERROR(web::write_error, "ZotNetworkException: Socket write error.",
                 ZotSocketWriteErrorException)
    QV_MAP_ERROR(web::ProxyException, "ProxyException.", web::ProxyException)
    QV_MAP_ERROR(web::ProxyResponseErrorException, "ProxyResponseErrorException.",
                 web::ProxyResponseErrorException)
    QV_MAP_ERROR(web::ProxySocksServerFailedException, "ProxySocksServerFailedException.",
                 web::ProxySocksServerFailedException)
    QV_MAP_ERROR(web::ProxyConnectNotAllowedException, "ProxyConnectNotAllowedException.",
                 web::ProxyConnectNotAllowedException)
    QV_MAP_ERROR(web::ProxyNetworkUnreachableException, "ProxyNetworkUnreachableException.",
                 web::ProxyNetworkUnreachableException)
    QV_MAP_ERROR(web::ProxyHostUnreachableException, "ProxyHostUnreachableException.",
                 web::ProxyHostUnreachableException)
    QV_MAP_ERROR(web::ProxyConnectionRefusedException, "ProxyConnectionRefusedException.",
                 web::ProxyConnectionRefusedException)
    QV_MAP_ERROR(web::ProxyTTLExpiredException, "ProxyTTLExpiredException.",
                 web::ProxyTTLExpiredException)
    QV_MAP_ERROR(web::ProxyCommandNotSupportedException, "ProxyCommandNotSupportedException.",
                 web::ProxyCommandNotSupportedException)
    QV_MAP_ERROR(web::ProxyAddressNotSupportedException, "ProxyAddressNotSupportedException.",
                 web::ProxyAddressNotSupportedException)
    catch (const InsufficientPermissions&) {
        // Permission failures pass through unchanged, so the caller can tell them apart from a
        // missing reply.
        throw;
    }
    catch (const web::cancelled&) {
        // The call it was for stopped: no reply to read, and the caller says why.
        throw;
    }
    catch (...) {
        // The service refused or the reply could not be read: no reply, which
        // the caller sees as status 3.
    }
#undef QV_MAP_ERROR
}

}  // namespace qv::client_api::v5
