#pragma once
// Fetch a pending task for the user, and send the user's answer to it ("sign").

#include "client_api/task.hpp"
#include "operations/operation.hpp"
#include "web/uri/uri.hpp"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qv::client_api::v5 {
class ClientSignTaskResponse;
}

namespace tevrin {

// The user's answer: 1 confirms, any other value cancels (the local API uses 2).
enum TaskReply : int {
    kTaskConfirm = 1,
    kTaskCancel = 2,
};

// Success with the task when the service answered with one.
class GetTaskOperation : public ServiceOperation<Operation> {
public:
    // `server` is used as given; a version that is not 5 ends the run with
    // kResultUnknownApiVersion.
    GetTaskOperation(boost::shared_ptr<Context> context, const qv::web::Uri& server,
                     std::string customer, std::string task_id);

    const qv::client_api::Task* task() const { return task_ ? &*task_ : nullptr; }

protected:
    int exchange() override;

private:
    std::string customer_;
    std::string task_id_;
    std::optional<qv::client_api::Task> task_;
};

class ReplyTaskOperation : public Operation {
public:
    // As AssociateOperation::create.
    static std::unique_ptr<ReplyTaskOperation> create(const boost::shared_ptr<Context>& context,
                                                      const qv::web::Uri& server,
                                                      const std::string& customer,
                                                      const std::string& task_id, TaskReply reply);

protected:
    using Operation::Operation;
};

// Sends "CONFIRMED" for kTaskConfirm, "CANCELED" for anything else.
class ReplyTaskOperationHemmer2 : public ServiceOperation<ReplyTaskOperation> {
public:
    ReplyTaskOperationHemmer2(boost::shared_ptr<Context> context, const qv::web::Uri& server,
                              std::string customer, std::string task_id, TaskReply reply);

protected:
    int exchange() override;

private:
    std::string customer_;
    std::string task_id_;
    int task_state_;
};

// No response: failure; "result" true: success; false: the refusal's code by
// its "status", failure without one.
int reply_task_result(const std::optional<qv::client_api::v5::ClientSignTaskResponse>& response);
// 306, 439, 430, 420 and 426 have codes of their own; any other is a failure.
int sign_status_result(std::int32_t status);

}  // namespace tevrin
