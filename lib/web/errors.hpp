#pragma once
#include "core/exception.hpp"

namespace qv::web {
QV_DECLARE_EXCEPTION(PortException, qv::Exception);
QV_DECLARE_EXCEPTION(SyntaxError, qv::Exception);

// Transport failures, mapped by callers to their own result codes.
QV_DECLARE_EXCEPTION(connect_error, qv::Exception);
QV_DECLARE_EXCEPTION(connect_timeout, qv::Exception);
QV_DECLARE_EXCEPTION(dns_error, qv::Exception);
QV_DECLARE_EXCEPTION(read_error, qv::Exception);
QV_DECLARE_EXCEPTION(write_error, qv::Exception);
QV_DECLARE_EXCEPTION(timeout, qv::Exception);

// Proxy failures; the SOCKS5 ones name the reply code they stand for.
QV_DECLARE_EXCEPTION(ProxyException, qv::Exception);
QV_DECLARE_EXCEPTION(ProxyResponseErrorException, qv::Exception);
QV_DECLARE_EXCEPTION(ProxySocksServerFailedException, qv::Exception);    // 1
QV_DECLARE_EXCEPTION(ProxyConnectNotAllowedException, qv::Exception);    // 2
QV_DECLARE_EXCEPTION(ProxyNetworkUnreachableException, qv::Exception);   // 3
QV_DECLARE_EXCEPTION(ProxyHostUnreachableException, qv::Exception);      // 4
QV_DECLARE_EXCEPTION(ProxyConnectionRefusedException, qv::Exception);    // 5
QV_DECLARE_EXCEPTION(ProxyTTLExpiredException, qv::Exception);           // 6
QV_DECLARE_EXCEPTION(ProxyCommandNotSupportedException, qv::Exception);  // 7
QV_DECLARE_EXCEPTION(ProxyAddressNotSupportedException, qv::Exception);  // 8
}  // namespace qv::web
