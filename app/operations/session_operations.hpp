#pragma once
// Associate this computer with a customer's session, and authenticate a
// session: both send the customer and session ids the web page gave.

#include "operations/operation.hpp"
#include "web/uri/uri.hpp"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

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

// Success when the service answered with data.
class AssociateOperationHemmer2 : public AssociateOperation {
public:
    AssociateOperationHemmer2(boost::shared_ptr<Context> context, const qv::web::Uri& server,
                              std::string customer_id, std::string session_id);

protected:
    void run() override;
    int get_result() const override { return result_; }

private:
    qv::web::Uri server_;
    std::string customer_id_;
    std::string session_id_;
    int result_ = 0;
};

// Success when the service answered with data.
class AuthenticateOperationHemmer2 : public AuthenticateOperation {
public:
    AuthenticateOperationHemmer2(boost::shared_ptr<Context> context, const qv::web::Uri& server,
                                 std::string customer_id, std::string session_id);

protected:
    void run() override;
    int get_result() const override { return result_; }

private:
    qv::web::Uri server_;
    std::string customer_id_;
    std::string session_id_;
    int result_ = 0;
};

}  // namespace tevrin
