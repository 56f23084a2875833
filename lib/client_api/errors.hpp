#pragma once
#include "core/exception.hpp"

namespace qv::client_api {
// The service answered, and refused.
QV_DECLARE_EXCEPTION(Error, qv::Exception);
QV_DECLARE_EXCEPTION(NotAuthenticated, Error);
QV_DECLARE_EXCEPTION(InsufficientPermissions, Error);

QV_DECLARE_EXCEPTION(ZotKeyNotFound, qv::Exception);

// The service could not be reached; each names the transport failure behind it.
QV_DECLARE_EXCEPTION(ZotNetworkException, qv::Exception);  // named in catch clauses only
QV_DECLARE_EXCEPTION(ZotWebConnectTimeoutException, qv::Exception);
QV_DECLARE_EXCEPTION(ZotSSLConnectTimeoutException, qv::Exception);
QV_DECLARE_EXCEPTION(ZotConnectErrorException, qv::Exception);
QV_DECLARE_EXCEPTION(ZotDNSErrorException, qv::Exception);
QV_DECLARE_EXCEPTION(ZotLoginFailedException, qv::Exception);
QV_DECLARE_EXCEPTION(ZotSocketReadErrorException, qv::Exception);
QV_DECLARE_EXCEPTION(ZotSocketWriteErrorException, qv::Exception);
}  // namespace qv::client_api
