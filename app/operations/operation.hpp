#pragma once
// One exchange with the authentication service on behalf of a local API call,
// made for that call, executed once under the context's operation mutex and
// read afterwards for its result code.

#include "core/exception.hpp"
#include "web/uri/uri.hpp"

#include <boost/shared_ptr.hpp>

#include <string>
#include <utility>

namespace tevrin {

class Context;

// The result codes of an operation; 1 to 99 mean success.
enum OperationResult : int {
    kResultSuccess = 1,
    kResultUnknownApiVersion = 104,
    kResultFailure = 200,
    kResultSignStatus306 = 201,
    kResultNetworkError = 202,
    kResultKeyNotFound = 208,
    kResultSignStatus439 = 210,
    kResultSignStatus430 = 211,
    kResultSignStatus420 = 212,
    kResultSignStatus426 = 213,
    kResultInsufficientPermissions = 214,
    kResultWebConnectTimeout = 220,
    kResultSslConnectTimeout = 221,
    kResultConnectError = 222,
    kResultDnsError = 223,
    kResultLoginFailed = 224,
    kResultSocketReadError = 225,
    kResultSocketWriteError = 226,
    kResultProxyError = 230,
    kResultProxyResponseError = 231,
    kResultProxySocksServerFailed = 232,
    kResultProxyConnectNotAllowed = 233,
    kResultProxyNetworkUnreachable = 234,
    kResultProxyHostUnreachable = 235,
    kResultProxyConnectionRefused = 236,
    kResultProxyTtlExpired = 237,
    kResultProxyCommandNotSupported = 238,
    kResultProxyAddressNotSupported = 239,
};

bool is_success_result(int result);

// The only protocol version the operations speak.
inline constexpr int kSupportedApiVersion = 5;

// Thrown by the factories for a service URI of another protocol version:
// Unknown version "3" in operation "AssociateOperation".
class UnknownApiVersion : public qv::Exception {
public:
    UnknownApiVersion(const std::string& operation, int version);
};

class Operation {
public:
    explicit Operation(boost::shared_ptr<Context> context);
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Runs the exchange under the context's operation mutex and database lock.
    // Never throws: a failure becomes the result code of its exception.
    void execute();

    // The exception's code after a failed run, else the operation's own result
    // (0 before execute).
    int result() const;

    // The code for the exception being handled; call only inside a catch block.
    static int exception_result();

protected:
    virtual void run() = 0;
    virtual int get_result() const = 0;

    Context& context() const { return *context_; }

private:
    boost::shared_ptr<Context> context_;
    bool failed_ = false;
    int exception_result_ = kResultFailure;
};

// Whether `server` names the protocol version the operations speak. A version
// that is not a number throws boost::bad_lexical_cast.
bool speaks_supported_version(const qv::web::Uri& server);

// What every concrete operation shares: the service it talks to, its own
// result, and the start of each run. `Base` is Operation or the factory class
// the operation is made by.
template <class Base>
class ServiceOperation : public Base {
protected:
    ServiceOperation(boost::shared_ptr<Context> context, const qv::web::Uri& server)
        : Base(std::move(context)), server_(server) {}

    // A server of another protocol version ends the run before anything is
    // sent; else the result is what the exchange returns.
    void run() final {
        result_ = speaks_supported_version(server_) ? exchange() : kResultUnknownApiVersion;
    }
    int get_result() const final { return result_; }

    // Sends the operation's request and returns its result code.
    virtual int exchange() = 0;

    const qv::web::Uri& server() const { return server_; }

private:
    qv::web::Uri server_;
    int result_ = 0;
};

// The service URI as the factories use it: the path without a trailing "/",
// ending in "3" when it named no version; then its version must be 5 (else
// UnknownApiVersion naming `operation`). A version that is not a number throws
// boost::bad_lexical_cast.
qv::web::Uri checked_service_uri(const qv::web::Uri& server, const char* operation,
                                 const char* factory);

}  // namespace tevrin
