/*
 * Tests the v1 and v2 API services by dispatching built requests the way the fixture's call helper
 * does and checking the reply bodies. The checks cover status replies in JSON and JSONP, exact
 * path matching and JSONP callback filtering. They also cover the busy and idle signals around
 * each method, and 400 replies for hostile service addresses given before any question or
 * connection. Further tests cover log lines forged through an address, the default service
 * address, compact response writing and the mapping of exceptions to status codes.
 */
#include "api/api_service.hpp"

#include "api/api_v1.hpp"
#include "api/api_v2.hpp"
#include "core/log.hpp"
#include "operations/configured_context.hpp"
#include "operations/operation.hpp"
#include "support/file_contents.hpp"
#include "support/free_port.hpp"
#include "support/scratch_directory.hpp"
#include "web/errors.hpp"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tevrin::tevrin_api {
namespace {

using v2::ApiServiceState;

// The method defaults to GET; the target becomes the request's Uri.
qv::web::HttpRequest request(const std::string& target, const std::string& method = "GET") {
    qv::web::HttpRequest made{qv::web::Uri(target)};
    made.set_method(method);
    return made;
}

std::string content(const qv::web::WebReply& reply) {
    // Copies the reply's buffer bytes into a string so they can be compared.
    const auto buffer = reply.content().buffer();
    return {static_cast<const char*>(buffer.data()), buffer.size()};
}

class ApiServiceTest : public ::testing::Test {
protected:
    // The reply content, or nothing when neither service took the request.
    std::optional<std::string> call(const std::string& target, const std::string& method = "GET") {
        qv::web::WebReply reply;
        const qv::web::HttpRequest made = request(target, method);
        Call scope(std::stop_token(), context_->stop_token());
        // v1 is tried first, and v2 sees the request only if v1 declined it; both write into the
        // same reply.
        if (v1_.dispatch(made, reply, scope) || v2_.dispatch(made, reply, scope)) {
            return content(reply);
        }
        // A service that returns false must leave the reply empty.
        EXPECT_EQ(reply.content().size(), 0u) << "a declined request got content: " << target;
        return std::nullopt;
    }

    qv::test::ScratchDirectory folder_;
    // Members are built in declaration order, so the scratch folder exists before the context is
    // made from it, and the context exists before v2 takes it.
    boost::shared_ptr<Context> context_ = test::make_configured_context(folder_.path());
    v1::ApiServiceImpl v1_;
    v2::ApiServiceImpl v2_{context_};
};

TEST_F(ApiServiceTest, StatusAnswersInJsonAndJsonp) {
    // The .json form ignores a callback. The .jsonp form without one wraps the body in a bare "(
    // ... );". POST gets the same body as GET.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/1/status.json", R"({"statusCode":200})"},
        {"/api/2/status.json", R"({"statusCode":200})"},
        {"/api/2/status.json?callback=cb", R"({"statusCode":200})"},
        {"/api/2/status.jsonp?callback=cb", R"(cb( {"statusCode":200} );)"},
        {"/api/1/status.jsonp?callback=jQuery_1.cb$2", R"(jQuery_1.cb$2( {"statusCode":200} );)"},
        {"/api/2/status.jsonp", R"(( {"statusCode":200} );)"},
    };
    for (const auto& [target, body] : cases) {
        EXPECT_EQ(call(target), body) << target;
        EXPECT_EQ(call(target, "POST"), body) << target;
    }
}

TEST_F(ApiServiceTest, OnlyExactPathsOfRegisteredMethodsAreTaken) {
    // Matching is case-sensitive and exact: an upper-case suffix, a trailing "/", a missing name,
    // an unknown method or a wrong version are all declined.
    for (const char* target :
         {"/api/2/status.JSON", "/api/2/Status.json", "/api/2/status.xml", "/api/2/status",
          "/api/2/status.", "/api/1/associate.json", "/api/3/status.json", "/api/2/sub/status.json",
          "/api/2/foo.json", "/api2/status.json", "/API/2/status.json", "/api/2/.json",
          "/api/2/status.json/", "/status.json", "/"}) {
        EXPECT_EQ(call(target), std::nullopt) << target;
    }
}

TEST_F(ApiServiceTest, JsonpCallbackIsUsedOnlyWhenItIsAPlainName) {
    // A 128-byte name is used and a 129-byte one is not. A refused callback yields the same bare
    // wrapper as an empty one.
    const std::string longest(128, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"cb", "cb"},  {"a.b$c_9", "a.b$c_9"}, {longest, longest},   {longest + "a", ""},
        {"", ""},      {"alert(1)//", ""},     {"%3Cscript%3E", ""}, {"a%20b", ""},
        {"cb%0A", ""}, {"x;alert(1)", ""},
    };
    for (const auto& [callback, used] : cases) {
        EXPECT_EQ(call("/api/2/status.jsonp?callback=" + callback),
                  used + R"(( {"statusCode":200} );)")
            << callback;
    }
}

TEST_F(ApiServiceTest, BusyAndIdleSurroundEveryMethod) {
    std::vector<ApiServiceState> states;
    // Records every state change in emission order.
    v2_.state_signal().connect([&](ApiServiceState state) { states.push_back(state); });
    call("/api/2/status.json");
    // The address decodes to ":", so the method runs and fails, yet it is still framed by busy and
    // idle. The declined request adds nothing, which leaves four states.
    call("/api/2/associate.json?api=%3A");  // fails inside the method
    call("/api/2/status.xml");              // declined: no method runs
    EXPECT_EQ(states, (std::vector<ApiServiceState>{v2::kApiBusy, v2::kApiIdle, v2::kApiBusy,
                                                    v2::kApiIdle}));
}

// A service whose method throws, as a failing JSON writer would.
class ThrowingService : public v2::ApiService {
public:
    // Registers "boom" under "/t", so "/t/boom.json" reaches the method.
    ThrowingService() : ApiService("/t") { register_method("boom", &ThrowingService::boom, this); }
    v2::StatusCodeResponse boom(const qv::web::Uri&, Call&) { throw std::runtime_error("boom"); }
};

TEST_F(ApiServiceTest, IdleFollowsAMethodThatThrowsAndObserversCannotBreakAMethod) {
    ThrowingService service;
    std::vector<ApiServiceState> states;
    service.state_signal().connect([&](ApiServiceState state) { states.push_back(state); });
    qv::web::WebReply reply;
    Call scope(std::stop_token(), context_->stop_token());
    // The exception leaves dispatch, yet idle has already been sent.
    EXPECT_THROW(service.dispatch(request("/t/boom.json"), reply, scope), std::runtime_error);
    EXPECT_EQ(states, (std::vector<ApiServiceState>{v2::kApiBusy, v2::kApiIdle}));

    // An observer that throws on every state must not change the reply of a working call.
    v2_.state_signal().connect([](ApiServiceState) { throw std::runtime_error("observer"); });
    EXPECT_EQ(call("/api/2/status.json"), R"({"statusCode":200})");
}

TEST_F(ApiServiceTest, HostileServiceAddressesGet400WithoutAnyConnection) {
    // A listener on a free port; was_contacted below shows whether any address reached it.
    const qv::test::PortHolder listener;
    const std::string port = std::to_string(listener.port());
    int asked = 0;
    // The user is never asked about a plain-text or malformed address. (An
    // address of another version is found out only when the operation runs,
    // after the user chose a device; this slot lets the question go at once.)
    context_->instance().proximity_device_signal().connect([&](auto, auto) { ++asked; });
    context_->instance().inquiry_signal().connect([&](auto, auto) { ++asked; });
    // Plain http in either case, other schemes, encoded control bytes and a port above 16 bits
    // must all fail before the user is asked.
    const std::vector<std::string> refused_before_asking = {
        "http://127.0.0.1:" + port + "/clientapi/5",
        "HTTP://127.0.0.1:" + port + "/clientapi/5",
        "ftp://127.0.0.1:" + port + "/clientapi/5",
        "javascript:alert(1)//127.0.0.1:" + port + "/clientapi/5",
        "%01%02",
        "https://127.0.0.1:" + port + "/client%00api/5",
        "https://127.0.0.1:" + port + "%0A/clientapi/5",
        // Cut to 16 bits, this port would be the listener's.
        "https://127.0.0.1:" + std::to_string(listener.port() + 65536) + "/clientapi/5",
    };
    // These addresses fail on their version, or on having none, and are checked for 400 only, not
    // for asking.
    const std::vector<std::string> refused_by_version = {
        "https://127.0.0.1:" + port + "/clientapi/4",
        "//127.0.0.1:" + port + "/clientapi",
        "//",
    };
    // Each address is sent to all four methods. value_or("none") makes a declined request fail the
    // comparison visibly.
    const auto expect_400 = [&](const std::vector<std::string>& addresses) {
        for (const std::string& api : addresses) {
            for (const char* method : {"associate", "authenticate", "task", "activateProximity"}) {
                const std::string reply =
                    call("/api/2/" + std::string(method) + ".json?api=" + api).value_or("none");
                EXPECT_EQ(reply, R"({"statusCode":400})") << method << " " << api;
            }
        }
    };
    expect_400(refused_before_asking);
    EXPECT_EQ(asked, 0);
    expect_400(refused_by_version);
    // No address in either group may open a connection to the listener.
    EXPECT_FALSE(listener.was_contacted());
}

TEST_F(ApiServiceTest, AServiceAddressCannotWriteALogLineOfItsOwn) {
    // The log file outlives the test in the process's list of targets; lines
    // written after the folder has gone are dropped.
    const std::filesystem::path log_path = folder_.path() / "agent.log";
    // Adds a file log target in the scratch folder so the test can read back what the refused
    // calls logged.
    qv::add_log_target(
        boost::make_shared<qv::FileLogTarget>(log_path, folder_.path() / "agent.old.log", 500000));
    // A forged line shaped like a real log line, beginning with a date.
    const std::string forged = "2001-02-03 04:05:06 {1    :1    }:INFO    Version: 6.6.6";
    // Encoding with the value class turns CR LF into escapes, which query decoding turns back into
    // a line break inside the address.
    const std::string api = qv::web::percent_encode("https://127.0.0.1:1/clientapi/5\r\n" + forged,
                                                    qv::web::is_query_value_char);
    for (const char* method : {"associate", "task"}) {
        EXPECT_EQ(call("/api/2/" + std::string(method) + ".json?api=" + api),
                  R"({"statusCode":400})");
    }
    const std::string log = qv::test::read_file(log_path);
    std::istringstream lines(log);
    int count = 0;
    // No line may start with the forged date, and every line is counted.
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_NE(line.rfind("2001-02-03", 0), 0u) << log;
    }
    // One line for each refused call, however many lines its error's text has.
    EXPECT_EQ(count, 2) << log;
}

TEST_F(ApiServiceTest, MissingServiceAddressIsTheServicesOwn) {
    qv::web::Uri parameters("/api/2/associate.json?customerId=c");
    // The service's own address is added only when the query has no api parameter.
    v2::add_default_api_parameter(parameters);
    EXPECT_EQ(qv::web::get_query_parameter(parameters, "api"),
              "//auth.tevrin.example:443/clientapi/5");
    EXPECT_EQ(v2::read_service_uri(parameters).host(), "auth.tevrin.example");

    // An empty "api=" counts as given, so the text stays unchanged.
    qv::web::Uri empty("/api/2/associate.json?api=&customerId=c");
    v2::add_default_api_parameter(empty);
    EXPECT_EQ(empty.text(), "/api/2/associate.json?api=&customerId=c");
}

TEST(ApiResponseTest, RepliesAreCompactJson) {
    // Compact output means no spaces, and the quote inside the value is escaped.
    EXPECT_EQ(v2::write_status_code_response({599}), R"({"statusCode":599})");
    EXPECT_EQ(v2::write_activate_proximity_response({400, std::nullopt}), R"({"statusCode":400})");
    EXPECT_EQ(v2::write_activate_proximity_response({200, "P\"1"}),
              R"({"statusCode":200,"PUC":"P\"1"})");
}

TEST(ApiResponseTest, OnlyTimeOutsOfTheWebLayerGive599) {
    // exception_status_code is called inside catch(...), where the current exception is available;
    // 0 means nothing was thrown.
    const auto code = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return v2::exception_status_code();
        }
        return 0;
    };
    // Only the two web-layer time-outs give 599. A connect error, an unknown version, a std
    // exception or a thrown int all give 400.
    EXPECT_EQ(code([] { QV_THROW(qv::web::timeout); }), 599);
    EXPECT_EQ(code([] { QV_THROW(qv::web::connect_timeout); }), 599);
    EXPECT_EQ(code([] { QV_THROW(qv::web::connect_error); }), 400);
    EXPECT_EQ(code([] { QV_THROW_OBJECT(UnknownApiVersion("AssociateOperation", 4)); }), 400);
    EXPECT_EQ(code([] { throw std::runtime_error("x"); }), 400);
    EXPECT_EQ(code([] { throw 1; }), 400);
}

}  // namespace
}  // namespace tevrin::tevrin_api
