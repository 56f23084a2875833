/*
 * Turns the outcome of a client call into a short string, so that tables of test cases can state
 * the expected failure as text. The first overload runs a callable and passes whatever it throws
 * through an ordered chain of catch clauses. The second rethrows a stored boost::exception_ptr
 * inside such a callable, so results handed to asynchronous handlers are named the same way as
 * exceptions thrown by synchronous calls. An exception matched by no named clause falls back to
 * the text of a system_error or of a std::exception.
 */
#pragma once
// Names the failure of a client call, so that tables of cases can compare it.

#include "core/exception.hpp"
#include "web/errors.hpp"

#include <boost/exception_ptr.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <stdexcept>
#include <string>

namespace qv::web::test {

// "none" when `call` returns; otherwise the most specific type it threw.
inline std::string failure_of(const std::function<void()>& call) {
    // The clauses are tried from top to bottom and the first match wins, so moving a clause above
    // the clause for a type derived from it changes the name reported for that type.
    try {
        call();
        return "none";
    } catch (const dns_error&) {
        return "dns_error";
    } catch (const connect_error&) {
        return "connect_error";
    } catch (const connect_timeout&) {
        return "connect_timeout";
    } catch (const timeout&) {
        return "timeout";
    } catch (const cancelled&) {
        return "cancelled";
    } catch (const read_error&) {
        return "read_error";
    } catch (const write_error&) {
        return "write_error";
    } catch (const ProxyResponseErrorException&) {
        return "ProxyResponseErrorException";
    } catch (const ProxySocksServerFailedException&) {
        return "ProxySocksServerFailedException";
    } catch (const ProxyConnectNotAllowedException&) {
        return "ProxyConnectNotAllowedException";
    } catch (const ProxyNetworkUnreachableException&) {
        return "ProxyNetworkUnreachableException";
    } catch (const ProxyHostUnreachableException&) {
        return "ProxyHostUnreachableException";
    } catch (const ProxyConnectionRefusedException&) {
        return "ProxyConnectionRefusedException";
    } catch (const ProxyTTLExpiredException&) {
        return "ProxyTTLExpiredException";
    } catch (const ProxyCommandNotSupportedException&) {
        return "ProxyCommandNotSupportedException";
    } catch (const ProxyAddressNotSupportedException&) {
        return "ProxyAddressNotSupportedException";
    } catch (const ProxyException&) {
        return "ProxyException";
    } catch (const qv::ParseException&) {
        return "ParseException";
    } catch (const qv::AuthenticationFailed&) {
        return "AuthenticationFailed";
    } catch (const qv::ParameterException&) {
        return "ParameterException";
    } catch (const SyntaxError&) {
        return "SyntaxError";
    } catch (const boost::system::system_error& error) {
        // Unexpected failures keep their what() text, so a mismatch in a test shows the actual
        // message. An exception not derived from std::exception is not caught here and leaves
        // failure_of.
        return std::string("system_error ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other ") + error.what();
    }
}

inline std::string failure_of(const boost::exception_ptr& error) {
    return failure_of([&] {
        // A null exception_ptr means the operation succeeded: the lambda returns normally, and the
        // result is "none".
        if (error) {
            boost::rethrow_exception(error);
        }
    });
}

}  // namespace qv::web::test
