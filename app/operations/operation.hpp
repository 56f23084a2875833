#pragma once
// One exchange with the authentication service on behalf of a local API call,
// made for that call, executed once in the context's turn and read afterwards
// for its result code.

#include "core/exception.hpp"
#include "web/uri/uri.hpp"

#include <boost/shared_ptr.hpp>

#include <stop_token>
#include <string>
#include <utility>

namespace tevrin {

class Call;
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

    // Waits for the call's turn in the context's turn line, then runs the
    // exchange in it under the database lock; the exchange is given up at its
    // next step once the call stops. A call that stops before its turn (its
    // page has gone, the program ends) leaves the line and sends nothing.
    // Never throws: a failure becomes the result code of its exception.
    void execute(Call& call);
    // The same for a call that stops only with the context's operations.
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
    // The stop of the call the exchange runs for, during execute().
    const std::stop_token& stop_token() const { return stop_; }

private:
    boost::shared_ptr<Context> context_;
    std::stop_token stop_;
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
