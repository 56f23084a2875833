/*
 * Holds two service calls about a user's task, each sending the customer, the context's session id
 * and the task id. GetTaskOperation posts to "task" and keeps the returned task.
 * ReplyTaskOperation::create checks the server URI first and then builds the variant that posts to
 * "sign". That variant sets the task state from the reply when it is built. reply_task_result and
 * sign_status_result turn the sign response into one of the operation result codes.
 */
#include "operations/task_operations.hpp"

#include "client_api/v5/client_requests.hpp"
#include "client_api/v5/client_responses.hpp"
#include "client_api/v5/task_state.hpp"
#include "operations/service_exchange.hpp"

#include <boost/current_function.hpp>

#include <utility>

namespace tevrin {

using qv::client_api::v5::ClientSignTaskResponse;
using qv::client_api::v5::TaskState;

GetTaskOperation::GetTaskOperation(boost::shared_ptr<Context> context, const qv::web::Uri& server,
                                   std::string customer, std::string task_id)
    : ServiceOperation(std::move(context), server),
      customer_(std::move(customer)),
      task_id_(std::move(task_id)) {}

int GetTaskOperation::exchange() {
    const qv::client_api::v5::ClientTaskRequest request(customer_, context().session_id(),
                                                        task_id_);
    const auto response = exchange_with_service<qv::client_api::v5::ClientTaskResponse>(
        context(), server(), "task", request, stop_token());
    if (!response) {
        return kResultFailure;
    }
    // task_ is set only here, so task() stays null after a failed exchange.
    task_ = response->task();
    return kResultSuccess;
}

std::unique_ptr<ReplyTaskOperation> ReplyTaskOperation::create(
    const boost::shared_ptr<Context>& context, const qv::web::Uri& server,
    const std::string& customer, const std::string& task_id, TaskReply reply) {
    const qv::web::Uri checked =
        checked_service_uri(server, "ReplyTaskOperation", BOOST_CURRENT_FUNCTION);
    return std::make_unique<ReplyTaskOperationHemmer2>(context, checked, customer, task_id, reply);
}

ReplyTaskOperationHemmer2::ReplyTaskOperationHemmer2(boost::shared_ptr<Context> context,
                                                     const qv::web::Uri& server,
                                                     std::string customer, std::string task_id,
                                                     TaskReply reply)
    : ServiceOperation(std::move(context), server),
      customer_(std::move(customer)),
      task_id_(std::move(task_id)),
      task_state_(
          static_cast<int>(reply == kTaskConfirm ? TaskState::kConfirmed : TaskState::kCanceled)) {}

int ReplyTaskOperationHemmer2::exchange() {
    const qv::client_api::v5::ClientSignTaskRequest request(
        customer_, context().session_id(), task_id_, static_cast<TaskState>(task_state_));
    return reply_task_result(exchange_with_service<ClientSignTaskResponse>(
        context(), server(), "sign", request, stop_token()));
}

int reply_task_result(const std::optional<ClientSignTaskResponse>& response) {
    if (!response) {
        return kResultFailure;
    }
    if (response->result()) {
        return kResultSuccess;
    }
    // For example, "result" false with status 430 gives kResultSignStatus430, with status 500
    // gives kResultFailure, and with no status also gives kResultFailure.
    return response->status() ? sign_status_result(*response->status()) : kResultFailure;
}

int sign_status_result(std::int32_t status) {
    switch (status) {
        case 306:
            return kResultSignStatus306;
        case 439:
            return kResultSignStatus439;
        case 430:
            return kResultSignStatus430;
        case 420:
            return kResultSignStatus420;
        case 426:
            return kResultSignStatus426;
        // An unlisted code has no result of its own, so it reads as a plain failure.
        default:
            return kResultFailure;
    }
}

}  // namespace tevrin
