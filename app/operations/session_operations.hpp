#pragma once
// Associate this computer with a customer's session, and authenticate a
// session: both send the customer and session ids the web page gave.

#include "operations/operation.hpp"
#include "web/uri/uri.hpp"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>
#include <utility>

namespace tevrin {

class AssociateOperation : public Operation {
public:
    // Throws UnknownApiVersion for a service URI of another protocol version
    // (after normalising a path without one to version 3).
    static std::unique_ptr<AssociateOperation> create(const boost::shared_ptr<Context>& context,
                                                      const qv::web::Uri& server,
                                                      const std::string& customer_id,
                                                      const std::string& session_id);

protected:
    using Operation::Operation;
};

class AuthenticateOperation : public Operation {
public:
    // As AssociateOperation::create.
    static std::unique_ptr<AuthenticateOperation> create(const boost::shared_ptr<Context>& context,
                                                         const qv::web::Uri& server,
                                                         const std::string& customer_id,
                                                         const std::string& session_id);

protected:
    using Operation::Operation;
};

// Both send the customer and session ids the web page gave; success when the
// service answered with data.
template <class Base>
class SessionOperation : public ServiceOperation<Base> {
public:
    SessionOperation(boost::shared_ptr<Context> context, const qv::web::Uri& server,
                     std::string customer_id, std::string session_id)
        : ServiceOperation<Base>(std::move(context), server),
          customer_id_(std::move(customer_id)),
          session_id_(std::move(session_id)) {}

protected:
    template <class Request, class Response>
    int send(const char* endpoint);

private:
    std::string customer_id_;
    std::string session_id_;
};

class AssociateOperationHemmer2 : public SessionOperation<AssociateOperation> {
public:
    using SessionOperation::SessionOperation;

protected:
    int exchange() override;
};

class AuthenticateOperationHemmer2 : public SessionOperation<AuthenticateOperation> {
public:
    using SessionOperation::SessionOperation;

protected:
    int exchange() override;
};

}  // namespace tevrin
