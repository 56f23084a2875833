/*
 * Runs the operations against a local simulated authentication service. Each test plans the
 * service's replies, builds a fresh configured context so that the exchange starts with a
 * handshake, and runs an operation. It then checks the result code, anything the operation keeps
 * or stores, and the request body the service logged last. Other tests cover the version checks
 * made by the factories and at run time, the codes for failed exchanges and for each exception,
 * and the range of results that count as success.
 */
#include "client_api/errors.hpp"
#include "client_api/simulator_log.hpp"
#include "client_api/v5/client_responses.hpp"
#include "database/server_table.hpp"
#include "operations/activate_proximity_operation.hpp"
#include "operations/configured_context.hpp"
#include "operations/session_operations.hpp"
#include "operations/task_operations.hpp"
#include "simulator/auth_service.hpp"
#include "support/free_port.hpp"
#include "support/scratch_directory.hpp"
#include "web/errors.hpp"

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tevrin {
namespace {

using qv::test::LoggedRequest;

constexpr const char* kTask =
    R"({"id": "t-1", "title": "Pay 10 EUR", "message": "To the shop", "user": "u", )"
    R"("site": "s", "timestamp": "1700000000000"})";

class OperationsTest : public ::testing::Test {
protected:
    // A context of its own for each exchange, so that each starts with a
    // handshake, which the plan's first entry answers.
    boost::shared_ptr<Context> fresh_context() {
        // ++contexts_ gives every context its own numbered subfolder (1, 2, 3, ...), so no context
        // reuses another's files.
        return test::make_configured_context(folder_.path() / std::to_string(++contexts_));
    }

    // The empty first entry answers the handshake and the second answers the operation's request.
    // For example, a reply of {"status": 2} becomes the plan [{}, {"status": 2}].
    void plan_data_reply(const std::string& reply) { simulator_.plan("[{}, " + reply + "]"); }

    // The request body the service received last.
    std::string last_data() const {
        // Only the last logged request is read; when nothing was logged, or that request has no
        // DATA item, an empty string comes back.
        const auto requests = qv::test::parse_simulator_log(simulator_.log());
        if (requests.empty() || requests.back().item("DATA") == nullptr) {
            return {};
        }
        return *requests.back().item("DATA");
    }

    int run(Operation& operation) {
        operation.execute();
        return operation.result();
    }

    qv::test::ScratchDirectory folder_;
    int contexts_ = 0;
    qv::test::AuthServiceSimulator simulator_;
    // Declared after simulator_ so that the simulator is constructed first and its base URI exists
    // when this member is initialized.
    const qv::web::Uri server_{simulator_.base_uri()};
};

TEST_F(OperationsTest, SessionOperationsSucceedOnlyWhenTheServiceAnswersWithData) {
    struct Case {
        const char* reply;
        int result;
    };
    // Success needs a "data" object; a status of 5 and an HTTP 502 get codes of their own, while
    // other statuses, non-object data and an HTTP 500 give plain failure.
    const Case cases[] = {
        {R"({"data": {}})", kResultSuccess},
        {R"({"data": {"otpKey": "AAEC"}})", kResultSuccess},
        {R"({"status": 2})", kResultFailure},  // not authenticated
        {R"({"status": 3})", kResultFailure},  // done, but no data to read
        {R"({"data": "not json"})", kResultFailure},
        {R"({"http_status": 500})", kResultFailure},
        {R"({"status": 5})", kResultInsufficientPermissions},
        {R"({"http_status": 502})", kResultProxyError},
    };
    for (const Case& c : cases) {
        // Both session operations are run against each reply and must send the same body.
        for (const bool associate : {true, false}) {
            plan_data_reply(c.reply);
            const auto context = fresh_context();
            const std::unique_ptr<Operation> operation =
                associate ? std::unique_ptr<Operation>(
                                AssociateOperation::create(context, server_, "cust", "sess"))
                          : std::unique_ptr<Operation>(
                                AuthenticateOperation::create(context, server_, "cust", "sess"));
            EXPECT_EQ(run(*operation), c.result) << c.reply << (associate ? " associate" : "");
            // The body is compact JSON with customerId before sessionId.
            EXPECT_EQ(last_data(), R"({"customerId":"cust","sessionId":"sess"})");
        }
    }
}

// The OTP key is stored even though the operation fails for lack of a PUC.
TEST_F(OperationsTest, OtpKeyIsStoredForTheServerWhateverTheResult) {
    plan_data_reply(R"({"data": {"otpKey": "AAEC/w=="}})");
    const auto context = fresh_context();
    ActivateProximityOperation operation(context, server_, "c", "p", "s",
                                         {"phone", "001122334455"});
    EXPECT_EQ(run(operation), kResultFailure);  // no PUC
    // Stored under the service's host and the name otp_key as lowercase hex of the key sent in
    // base64.
    EXPECT_EQ(qv::database::server_get_string(context->database(), "127.0.0.1", "otp_key"),
              std::string("000102ff"));
}

TEST_F(OperationsTest, SignResultFollowsTheServicesRefusal) {
    struct Case {
        const char* data;
        int result;
    };
    // A true result succeeds whatever the status. A false result maps statuses 306, 439, 430, 420
    // and 426 to their own codes and any other status to failure. A reply without "result" fails
    // even when its status is a known one.
    const Case cases[] = {
        {R"({"result": true})", kResultSuccess},
        {R"({"result": true, "status": 430})", kResultSuccess},
        {R"({"result": false})", kResultFailure},
        {R"({"result": false, "status": 306})", kResultSignStatus306},
        {R"({"result": false, "status": 439})", kResultSignStatus439},
        {R"({"result": false, "status": 430})", kResultSignStatus430},
        {R"({"result": false, "status": 420})", kResultSignStatus420},
        {R"({"result": false, "status": 426})", kResultSignStatus426},
        {R"({"result": false, "status": 500})", kResultFailure},
        {R"({"status": 306})", kResultFailure},  // "result" is required
    };
    for (const Case& c : cases) {
        plan_data_reply(std::string(R"({"data": )") + c.data + "}");
        const auto context = fresh_context();
        const auto operation =
            ReplyTaskOperation::create(context, server_, "", "t-1", kTaskConfirm);
        EXPECT_EQ(run(*operation), c.result) << c.data;
    }
}

TEST_F(OperationsTest, SignSendsConfirmedOnlyForConfirm) {
    // Any reply other than kTaskConfirm, even the out-of-range value 7, is sent as CANCELED.
    for (const auto& [reply, state] :
         {std::pair{kTaskConfirm, "CONFIRMED"}, std::pair{kTaskCancel, "CANCELED"},
          std::pair{static_cast<TaskReply>(7), "CANCELED"}}) {
        plan_data_reply(R"({"data": {"result": true}})");
        const auto context = fresh_context();
        const auto operation = ReplyTaskOperation::create(context, server_, "", "t-9", reply);
        EXPECT_EQ(run(*operation), kResultSuccess);
        // The session id in the body comes from the context, not from the operation's arguments.
        EXPECT_EQ(last_data(), R"({"customerId":"","sessionId":")" + context->session_id() +
                                   R"(","taskId":"t-9","taskState":")" + state + R"("})");
    }
}

TEST_F(OperationsTest, GetTaskKeepsTheTaskOnlyWhenOneCame) {
    plan_data_reply(std::string(R"({"data": {"task": )") + kTask + "}}");
    auto context = fresh_context();
    GetTaskOperation fetch(context, server_, "", "t-1");
    EXPECT_EQ(run(fetch), kResultSuccess);
    ASSERT_NE(fetch.task(), nullptr);
    EXPECT_EQ(fetch.task()->title, "Pay 10 EUR");
    EXPECT_EQ(fetch.task()->message, "To the shop");
    EXPECT_EQ(last_data(),
              R"({"customerId":"","sessionId":")" + context->session_id() + R"(","taskId":"t-1"})");

    // A missing task, a task that is not an object, and a status of 2 all fail and leave task()
    // null.
    for (const char* reply : {R"({"data": {}})", R"({"data": {"task": 3}})", R"({"status": 2})"}) {
        plan_data_reply(reply);
        GetTaskOperation failed(fresh_context(), server_, "", "t-1");
        EXPECT_EQ(run(failed), kResultFailure) << reply;
        EXPECT_EQ(failed.task(), nullptr);
    }
}

TEST_F(OperationsTest, ActivateProximitySendsTheDeviceAndSucceedsOnlyWithAPuc) {
    plan_data_reply(R"({"data": {"puc": "PUC-42"}})");
    auto context = fresh_context();
    // The device goes out as an entry named "bluetooth" with name and address properties, and the
    // quotes in the name are escaped in the JSON.
    ActivateProximityOperation operation(context, server_, "cust", "purchase", "sig",
                                         {"Phone \"A\"", "001122AABBCC"});
    EXPECT_EQ(run(operation), kResultSuccess);
    ASSERT_NE(operation.puc(), nullptr);
    EXPECT_EQ(*operation.puc(), "PUC-42");
    EXPECT_EQ(last_data(), R"({"customerId":"cust","sessionId":")" + context->session_id() +
                               R"(","purchaseId":"purchase","signature":"sig","device":)"
                               R"({"name":"bluetooth","properties":[)"
                               R"({"key":"name","value":"Phone \"A\""},)"
                               R"({"key":"address","value":"001122AABBCC"}]}})");

    plan_data_reply(R"({"data": {}})");
    ActivateProximityOperation without_puc(fresh_context(), server_, "c", "p", "s", {"n", "a"});
    EXPECT_EQ(run(without_puc), kResultFailure);
    EXPECT_EQ(without_puc.puc(), nullptr);
}

TEST_F(OperationsTest, FactoriesRefuseEveryVersionButFive) {
    const auto context = fresh_context();
    struct Case {
        std::string uri;
        const char* message;
    };
    // A URI without a version segment, with or without a trailing slash, counts as version 3. The
    // message ends with the operation's name in quotes and a period, e.g. "Unknown version \"4\"
    // in operation \"AssociateOperation\".".
    const Case cases[] = {
        {"https://127.0.0.1/clientapi/4", "Unknown version \"4\" in operation "},
        {"https://127.0.0.1/clientapi", "Unknown version \"3\" in operation "},
        {"https://127.0.0.1/clientapi/", "Unknown version \"3\" in operation "},
    };
    using Factory = std::function<void(const qv::web::Uri&)>;
    const std::pair<std::string, Factory> factories[] = {
        {"AssociateOperation",
         [&](const qv::web::Uri& uri) { AssociateOperation::create(context, uri, "c", "s"); }},
        {"AuthenticateOperation",
         [&](const qv::web::Uri& uri) { AuthenticateOperation::create(context, uri, "c", "s"); }},
        {"ReplyTaskOperation",
         [&](const qv::web::Uri& uri) {
             ReplyTaskOperation::create(context, uri, "", "t", kTaskConfirm);
         }},
    };
    for (const auto& [name, factory] : factories) {
        for (const Case& c : cases) {
            try {
                factory(qv::web::Uri(c.uri));
                ADD_FAILURE() << name << " accepted " << c.uri;
            } catch (const UnknownApiVersion& error) {
                EXPECT_EQ(std::string(error.what()), c.message + ("\"" + name + "\"."));
                // The error records the function that threw it, which must be the named class's
                // create.
                const char* const* function = boost::get_error_info<boost::throw_function>(error);
                ASSERT_NE(function, nullptr);
                EXPECT_NE(std::string(*function).find("tevrin::" + name + "::create"),
                          std::string::npos)
                    << *function;
            }
        }
        // A segment that only begins with a version, such as v5x, is refused too.
        EXPECT_THROW(factory(qv::web::Uri("https://127.0.0.1/clientapi/v5x/")), UnknownApiVersion);
    }
    // The two operations without a factory check the version when they run.
    GetTaskOperation fetch(context, qv::web::Uri("https://127.0.0.1:1/clientapi/4"), "", "t");
    EXPECT_EQ(run(fetch), kResultUnknownApiVersion);
    GetTaskOperation unnumbered(context, qv::web::Uri("https://127.0.0.1:1/clientapi"), "", "t");
    EXPECT_EQ(run(unnumbered), kResultFailure);
    EXPECT_EQ(simulator_.log(), "[]");
}

TEST_F(OperationsTest, ExchangeFailuresBecomeTheirCodes) {
    // Without a server key the result is 0 before the run and kResultKeyNotFound after it.
    const auto keyless =
        test::make_configured_context(folder_.path() / "keyless", {.server_key = false});
    const auto no_key = AssociateOperation::create(keyless, server_, "c", "s");
    EXPECT_EQ(no_key->result(), 0);
    EXPECT_EQ(run(*no_key), kResultKeyNotFound);

    // free_port supplies a port that nothing listens on, so the connection is refused.
    const qv::web::Uri closed("https://127.0.0.1:" + std::to_string(qv::test::free_port()) +
                              "/clientapi/5");
    const auto refused = AssociateOperation::create(fresh_context(), closed, "c", "s");
    EXPECT_EQ(run(*refused), kResultConnectError);

    // The only plan entry, which answers the handshake, cuts the connection, and the operation
    // reports a socket read error.
    simulator_.plan(R"([{"cut": true}])");
    const auto cut = AssociateOperation::create(fresh_context(), server_, "c", "s");
    EXPECT_EQ(run(*cut), kResultSocketReadError);
}

// Rethrows nothing: exception_result is called inside the catch, while the exception is being
// handled, and maps it to a code; -1 means nothing was thrown.
int code_of(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return Operation::exception_result();
    }
    return -1;
}

template <class E>
std::function<void()> throws() {
    return [] { QV_THROW(E); };
}

TEST(OperationResultTest, EachExceptionHasItsCode) {
    namespace api = qv::client_api;
    namespace web = qv::web;
    // Key-not-found and missing server credential share 208. NotAuthenticated, timeout, a
    // std::runtime_error and a thrown int all fall back to 200.
    const std::pair<std::function<void()>, int> cases[] = {
        {throws<api::ZotKeyNotFound>(), 208},
        {throws<qv::ServerCredentialNotFound>(), 208},
        {throws<api::ZotNetworkException>(), 202},
        {throws<api::ZotWebConnectTimeoutException>(), 220},
        {throws<api::ZotSSLConnectTimeoutException>(), 221},
        {throws<api::ZotConnectErrorException>(), 222},
        {throws<api::ZotDNSErrorException>(), 223},
        {throws<api::ZotLoginFailedException>(), 224},
        {throws<api::ZotSocketReadErrorException>(), 225},
        {throws<api::ZotSocketWriteErrorException>(), 226},
        {throws<web::ProxyException>(), 230},
        {throws<web::ProxyResponseErrorException>(), 231},
        {throws<web::ProxySocksServerFailedException>(), 232},
        {throws<web::ProxyConnectNotAllowedException>(), 233},
        {throws<web::ProxyNetworkUnreachableException>(), 234},
        {throws<web::ProxyHostUnreachableException>(), 235},
        {throws<web::ProxyConnectionRefusedException>(), 236},
        {throws<web::ProxyTTLExpiredException>(), 237},
        {throws<web::ProxyCommandNotSupportedException>(), 238},
        {throws<web::ProxyAddressNotSupportedException>(), 239},
        {throws<api::InsufficientPermissions>(), 214},
        {throws<api::NotAuthenticated>(), 200},
        {throws<web::timeout>(), 200},
        {[] { throw std::runtime_error("x"); }, 200},
        {[] { throw 42; }, 200},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(code_of(cases[i].first), cases[i].second) << "case " << i;
    }
}

TEST(OperationResultTest, SuccessIsOneToNinetyNine) {
    // Only 1 through 99 count as success; 0, 100, 104 and -1 do not.
    for (const auto& [result, success] :
         {std::pair{0, false}, std::pair{1, true}, std::pair{99, true}, std::pair{100, false},
          std::pair{104, false}, std::pair{-1, false}}) {
        EXPECT_EQ(is_success_result(result), success) << result;
    }
}

}  // namespace
}  // namespace tevrin
