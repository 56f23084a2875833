#pragma once
#include "core/exception.hpp"

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>

#include <string>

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
// The caller gave the exchange up (from another thread) before it ended.
QV_DECLARE_EXCEPTION(cancelled, qv::Exception);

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

// What a failure of the transport carries beside its type, so that its one
// description says what failed where: the system call or library step, the
// peer, and the error code with its text.
struct tag_call;
using ErrorCall = boost::error_info<tag_call, std::string>;  // "connect", "TLS handshake", ...
struct tag_peer;
using ErrorPeer = boost::error_info<tag_peer, std::string>;  // "host:port"
struct tag_error_code;
using ErrorCode =
    boost::error_info<tag_error_code, std::string>;  // "system:111 Connection refused"

// On a read_error of the client: whether any byte of the reply had arrived
// before the connection failed. A request answered by a close without a
// single byte got no reply at all; one whose reply broke off was answered.
// On a cancelled exchange of the client, the same of the moment it was cut.
struct tag_reply_started;
using ReplyStarted = boost::error_info<tag_reply_started, bool>;
// On a cancelled exchange of the client: whether its request had begun to go
// out. One cut before then never reached its peer; one cut after, and before
// any reply, may have been acted on.
struct tag_request_sent;
using RequestSent = boost::error_info<tag_request_sent, bool>;

// `failure` with the call, the peer and (when given) the error code attached.
template <class E>
E failure_at(E failure, const std::string& call, const std::string& peer,
             const std::string& code = {}) {
    failure << ErrorCall(call) << ErrorPeer(peer);
    if (!code.empty()) {
        failure << ErrorCode(code);
    }
    return failure;
}

// `failure` with whatever of the above `cause` carries, for an error raised in
// place of another.
template <class E>
E with_details_of(E failure, const boost::exception& cause) {
    if (const std::string* call = boost::get_error_info<ErrorCall>(cause)) {
        failure << ErrorCall(*call);
    }
    if (const std::string* peer = boost::get_error_info<ErrorPeer>(cause)) {
        failure << ErrorPeer(*peer);
    }
    if (const std::string* code = boost::get_error_info<ErrorCode>(cause)) {
        failure << ErrorCode(*code);
    }
    if (const bool* started = boost::get_error_info<ReplyStarted>(cause)) {
        failure << ReplyStarted(*started);
    }
    if (const bool* sent = boost::get_error_info<RequestSent>(cause)) {
        failure << RequestSent(*sent);
    }
    if (const std::string* message = boost::get_error_info<qv::ErrorMessage>(cause)) {
        failure << qv::ErrorMessage(*message);
    }
    return failure;
}

}  // namespace qv::web
