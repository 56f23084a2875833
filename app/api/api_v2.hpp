#pragma once
// The second version of the local API: "status", "associate", "authenticate",
// "task" and "activateProximity". Each method runs its operation against the
// service URI that the page names in "api" and answers statusCode 200 on
// success, 400 on failure (599 for a time-out outside the operation).
//
// The service URI must be https or scheme-relative: every request carries the
// edition's credential, and any web page may choose "api", so a plain-text
// address is refused before any connection is made.

#include "api/api_service.hpp"
#include "client_api/task.hpp"
#include "operations/context.hpp"
#include "operations/task_operations.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/future.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

namespace tevrin::tevrin_api::v2 {

// The "api" parameter as a service URI. Throws qv::web::SyntaxError for text
// that is not a URI and qv::ParameterException for a scheme other than https.
qv::web::Uri read_service_uri(const qv::web::Uri& parameters);

class ApiServiceImpl : public ApiService {
public:
    // Lets a host answer a task through a user interface of its own; without a
    // slot the question goes to the window through the inquiry signal. The
    // token is requested once the call stops waiting for the answer.
    using TaskSignal = boost::signals2::signal<void(
        qv::client_api::Task, boost::shared_ptr<boost::promise<bool>>, std::stop_token withdrawn)>;

    // How long "task" and "activateProximity" wait for the user.
    static constexpr std::chrono::milliseconds kUserWaitLimit = std::chrono::minutes(10);

    explicit ApiServiceImpl(boost::shared_ptr<Context> context);

    // Each method runs for `call`: its operations wait for their turn from the
    // call's place in line, and every wait (for the turn, the service, the
    // user) ends once the call stops, answering 400.
    StatusCodeResponse status(const qv::web::Uri& parameters, Call& call);
    // "api", "customerId", "sessionId".
    StatusCodeResponse associate(const qv::web::Uri& parameters, Call& call);
    StatusCodeResponse authenticate(const qv::web::Uri& parameters, Call& call);
    // "api", "taskId": fetches the task, asks the user, sends the answer. 400
    // without asking when the fetch fails, and without answering the service
    // when the user does not answer in time or the question is dropped.
    //
    // The user is asked one question at a time: while "task" or
    // "activateProximity" asks, another call of either is answered 400 at once
    // (before "task" fetches anything), and the service hears nothing of it.
    StatusCodeResponse task(const qv::web::Uri& parameters, Call& call);
    // "api", "customerId", "purchaseId", "signature": asks the user for a
    // Bluetooth device, activates it, and on success with a PUC stores
    // "enable_proximity" and answers the PUC. The call leaves its place in line
    // while the user chooses.
    ActivateProximityResponse activateProximity(const qv::web::Uri& parameters, Call& call);

    TaskSignal& task_signal() { return task_signal_; }

    // Shortens the waits for the user; tests only.
    void set_user_wait_limit(std::chrono::milliseconds limit) { wait_limit_ = limit; }

private:
    // The right to ask the user, held by one call from before it asks until
    // its wait for the answer has ended, on whatever thread it runs.
    class UserTurn {
    public:
        explicit UserTurn(std::atomic<bool>& asking) : asking_(&asking) {}
        UserTurn(UserTurn&& other) noexcept : asking_(std::exchange(other.asking_, nullptr)) {}
        ~UserTurn() { end(); }
        UserTurn(const UserTurn&) = delete;
        UserTurn& operator=(const UserTurn&) = delete;
        UserTurn& operator=(UserTurn&&) = delete;

        void end() {
            if (asking_ != nullptr) {
                asking_->store(false);
                asking_ = nullptr;
            }
        }

    private:
        std::atomic<bool>* asking_;
    };
    // Nothing, and a log line, while another call asks.
    std::optional<UserTurn> take_user_turn(const char* method);
    static void log_refusal(const char* method);

    // "associate" and "authenticate": the operation's create() takes the
    // service URI, "customerId" and "sessionId".
    template <class SessionOperation>
    StatusCodeResponse run_session_operation(const char* method, const qv::web::Uri& parameters,
                                             Call& call);
    std::optional<TaskReply> ask_user_through_inquiry(const qv::client_api::Task& task,
                                                      const Call& call);
    std::optional<TaskReply> ask_user(const qv::client_api::Task& task, const Call& call);
    boost::chrono::milliseconds wait_limit() const;

    TaskSignal task_signal_;
    boost::shared_ptr<Context> context_;
    std::atomic<std::chrono::milliseconds> wait_limit_{kUserWaitLimit};
    std::atomic<bool> asking_user_{false};
};

}  // namespace tevrin::tevrin_api::v2
