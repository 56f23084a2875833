/*
 * Implements the version 2 methods: each reads its parameters from the query, runs operations
 * against the service URI from "api", and turns the result or any exception into a statusCode.
 * "task" and "activateProximity" also ask the user and share asking_user_, so only one call at a
 * time holds a UserTurn and any other asking call is refused. A question goes out as a promise
 * through a signal. The asker keeps only a weak pointer and the future, and wait_for_answer ends
 * on an answer, the time limit, the promise being dropped, or the call's stop. Exceptions never
 * leave the methods: they become 400 or 599.
 */
#include "api/api_v2.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "database/data_store_values.hpp"
#include "operations/activate_proximity_operation.hpp"
#include "operations/session_operations.hpp"
#include "operations/task_inquiry_waiter.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <exception>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace tevrin::tevrin_api::v2 {
namespace {

using qv::web::get_query_parameter;

constexpr int kStatusOk = 200;
constexpr int kStatusFailed = 400;

// Any non-success result, whatever its value, becomes 400.
int status_of(int result) {
    return is_success_result(result) ? kStatusOk : kStatusFailed;
}

// What satisfies the promise of a question whose call stopped waiting, so
// that the wait ends at once although the window still holds the promise.
class QuestionWithdrawn : public std::exception {
public:
    const char* what() const noexcept override { return "question withdrawn"; }
};

// The value of a future that became ready within `limit`, or nothing after a
// time-out, once `call` stops (its page has gone, the program ends), or when
// every holder of `promise`, its future's, let it go unanswered. Nothing polls:
// the call's stop satisfies the promise the asker no longer holds, if anyone
// still does, and a user's answer after that is refused by the promise.
template <class Future, class Promise>
auto wait_for_answer(Future& future, const boost::weak_ptr<Promise>& promise,
                     boost::chrono::milliseconds limit, const Call& call)
    -> std::optional<std::decay_t<decltype(future.get())>> {
    {
        // Runs on the thread that requests the stop, or at once here if the stop was already
        // requested. With no holder left, the promise is already broken and the future ready, so
        // there is nothing to set.
        const std::stop_callback withdraw(call.stop_token(), [&promise] {
            if (const auto held = promise.lock()) {
                try {
                    // Readies the future with QuestionWithdrawn, waking the wait_for below at once
                    // instead of letting it run to the limit.
                    held->set_exception(boost::copy_exception(QuestionWithdrawn()));
                } catch (const boost::promise_already_satisfied&) {
                    // The user answered first.
                }
            }
        });
        if (future.wait_for(limit) != boost::future_status::ready) {
            LogText(qv::kLogInfo, "No answer from the user in time");
            return std::nullopt;
        }
    }
    // The block above has destroyed the stop_callback, whose destructor waits out a callback still
    // running on another thread, so the reference to promise is never used after this point.
    try {
        // Rethrows what the promise holds: a broken promise and QuestionWithdrawn become nothing
        // below, while any other exception leaves this function.
        return future.get();
    } catch (const boost::broken_promise&) {
        LogText(qv::kLogInfo, "The question was closed without an answer");
    } catch (const QuestionWithdrawn&) {
        LogFormat(qv::kLogInfo, "No answer from the user: %s", call.stop_reason());
    }
    return std::nullopt;
}

}  // namespace

// An empty scheme passes, so "//..." is accepted as well as "https" in any case; "http" throws
// before any connection is made.
qv::web::Uri read_service_uri(const qv::web::Uri& parameters) {
    qv::web::Uri server(get_query_parameter(parameters, "api"));
    const std::string scheme = server.scheme();
    if (!scheme.empty() && !boost::algorithm::iequals(scheme, "https")) {
        QV_THROW(qv::ParameterException, "Refused service address of scheme " + scheme);
    }
    return server;
}

ApiServiceImpl::ApiServiceImpl(boost::shared_ptr<Context> context)
    : ApiService("/api/2"), context_(std::move(context)) {
    // Only status answers without waiting; the others take the default, kMayWait, and must run off
    // the I/O thread.
    register_method("status", &ApiServiceImpl::status, this, Timing::kAtOnce);
    register_method("associate", &ApiServiceImpl::associate, this);
    register_method("authenticate", &ApiServiceImpl::authenticate, this);
    register_method("task", &ApiServiceImpl::task, this);
    register_method("activateProximity", &ApiServiceImpl::activateProximity, this);
}

std::optional<ApiServiceImpl::UserTurn> ApiServiceImpl::take_user_turn(const char* method) {
    bool asking = false;
    // Sets asking_user_ only when it was false, so of two calls racing here exactly one gets the
    // turn.
    if (!asking_user_.compare_exchange_strong(asking, true)) {
        log_refusal(method);
        return std::nullopt;
    }
    // The turn clears the flag when ended or destroyed, including while an exception unwinds the
    // caller.
    return UserTurn(asking_user_);
}

void ApiServiceImpl::log_refusal(const char* method) {
    LogFormat(qv::kLogWarning, "%s: refused, the user is being asked another question", method);
}

boost::chrono::milliseconds ApiServiceImpl::wait_limit() const {
    // Converts std::chrono to boost::chrono by count, which is exact because both are
    // milliseconds; the default of 10 minutes is 600000.
    return boost::chrono::milliseconds(wait_limit_.load().count());
}

StatusCodeResponse ApiServiceImpl::status(const qv::web::Uri&, Call&) {
    return {kStatusOk};
}

StatusCodeResponse ApiServiceImpl::associate(const qv::web::Uri& parameters, Call& call) {
    return run_session_operation<AssociateOperation>("associate", parameters, call);
}

StatusCodeResponse ApiServiceImpl::authenticate(const qv::web::Uri& parameters, Call& call) {
    return run_session_operation<AuthenticateOperation>("authenticate", parameters, call);
}

template <class SessionOperation>
StatusCodeResponse ApiServiceImpl::run_session_operation(const char* method,
                                                         const qv::web::Uri& parameters,
                                                         Call& call) {
    try {
        // read_service_uri throws here, before any operation exists, so a refused scheme answers
        // 400.
        const auto operation = SessionOperation::create(
            context_, read_service_uri(parameters), get_query_parameter(parameters, "customerId"),
            get_query_parameter(parameters, "sessionId"));
        operation->execute(call);
        return {status_of(operation->result())};
    } catch (...) {
        log_message(qv::kLogError, std::string(method) + ": " + qv::describe_current_exception());
        // Still inside the catch, as exception_status_code requires: a web time-out becomes 599,
        // anything else 400.
        return {exception_status_code()};
    }
}

StatusCodeResponse ApiServiceImpl::task(const qv::web::Uri& parameters, Call& call) {
    try {
        const qv::web::Uri server = read_service_uri(parameters);
        const std::string task_id = get_query_parameter(parameters, "taskId");
        // Refused before the fetch while a question is shown; the turn itself is
        // taken only once there is something to ask, so that a slow fetch
        // keeps nobody else from asking.
        if (asking_user_.load()) {
            log_refusal("task");
            return {kStatusFailed};
        }
        GetTaskOperation fetch(context_, server, "", task_id);
        fetch.execute(call);
        // A fetch that ended without a task answers 400 before any turn is taken or the user
        // asked.
        if (fetch.task() == nullptr) {
            return {kStatusFailed};
        }
        // Checked again after the fetch: another call may have started asking meanwhile, and then
        // this one is refused.
        std::optional<UserTurn> turn = take_user_turn("task");
        if (!turn) {
            return {kStatusFailed};
        }
        const std::optional<TaskReply> answer = task_signal_.empty()
                                                    ? ask_user_through_inquiry(*fetch.task(), call)
                                                    : ask_user(*fetch.task(), call);
        // Ends the turn before the answer goes to the service, so a new question may be asked
        // while the reply is under way.
        turn->end();
        if (!answer) {
            return {kStatusFailed};
        }
        // Reached only on confirm or cancel; a time-out, withdrawal or dropped question returned
        // 400 above without telling the service.
        const auto reply = ReplyTaskOperation::create(context_, server, "", task_id, *answer);
        reply->execute(call);
        return {status_of(reply->result())};
    } catch (...) {
        LogFormat(qv::kLogError, "task: %s", qv::describe_current_exception());
        return {exception_status_code()};
    }
}

std::optional<TaskReply> ApiServiceImpl::ask_user_through_inquiry(const qv::client_api::Task& task,
                                                                  const Call& call) {
    auto waiter = boost::make_shared<TaskInquiryWaiter>(task.title, task.message);
    // Only a weak pointer is kept, so the withdrawal does not keep the promise alive.
    const boost::weak_ptr<boost::promise<int>> promise = waiter->promise();
    auto future = waiter->promise()->get_future();
    context_->instance().inquiry_signal()(waiter, call.stop_token());
    // From here on only the window holds the question: when it lets it go
    // unanswered, the broken promise ends the wait at once.
    waiter.reset();
    const auto value = wait_for_answer(future, promise, wait_limit(), call);
    if (!value) {
        return std::nullopt;
    }
    // The inquiry answers an int: 1 confirms, and any other value cancels.
    return *value == 1 ? kTaskConfirm : kTaskCancel;
}

std::optional<TaskReply> ApiServiceImpl::ask_user(const qv::client_api::Task& task,
                                                  const Call& call) {
    auto promise = boost::make_shared<boost::promise<bool>>();
    const boost::weak_ptr<boost::promise<bool>> asked = promise;
    auto future = promise->get_future();
    task_signal_(task, promise, call.stop_token());
    // Drops the asker's share: if no slot kept the promise, it breaks here and the wait ends at
    // once.
    promise.reset();
    const auto value = wait_for_answer(future, asked, wait_limit(), call);
    if (!value) {
        return std::nullopt;
    }
    return *value ? kTaskConfirm : kTaskCancel;
}

ActivateProximityResponse ApiServiceImpl::activateProximity(const qv::web::Uri& parameters,
                                                            Call& call) {
    try {
        const qv::web::Uri server = read_service_uri(parameters);
        std::optional<UserTurn> turn = take_user_turn("activateProximity");
        if (!turn) {
            return {kStatusFailed, std::nullopt};
        }
        // The user may take minutes: the calls behind this one go first.
        call.leave_line();
        auto promise = boost::make_shared<boost::promise<qv::ProximityDevice>>();
        const boost::weak_ptr<boost::promise<qv::ProximityDevice>> asked = promise;
        auto future = promise->get_future();
        context_->instance().proximity_device_signal()(promise, call.stop_token());
        promise.reset();
        const auto device = wait_for_answer(future, asked, wait_limit(), call);
        // Ends the turn right after the wait, before the activation runs against the service.
        turn->end();
        if (!device) {
            return {kStatusFailed, std::nullopt};
        }
        ActivateProximityOperation operation(context_, server,
                                             get_query_parameter(parameters, "customerId"),
                                             get_query_parameter(parameters, "purchaseId"),
                                             get_query_parameter(parameters, "signature"), *device);
        operation.execute(call);
        // Success without a PUC also answers 400, and "enable_proximity" is then left unchanged.
        if (!is_success_result(operation.result()) || operation.puc() == nullptr) {
            return {kStatusFailed, std::nullopt};
        }
        {
            // Held only for the store and released at the block's end, before the reply is built.
            const Context::DatabaseLock lock = context_->lock_database();
            qv::database::StoreBoolValue(context_->database(), "enable_proximity", true);
        }
        return {kStatusOk, *operation.puc()};
    } catch (...) {
        LogFormat(qv::kLogError, "activateProximity: %s", qv::describe_current_exception());
        // Still inside the catch, as exception_status_code requires; a turn taken earlier has
        // already been released by its destructor.
        return {exception_status_code(), std::nullopt};
    }
}

}  // namespace tevrin::tevrin_api::v2
