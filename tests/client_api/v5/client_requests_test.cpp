/*
 * Checks the exact JSON text each v5 client request serializes to, and that signing with a
 * TaskState outside its two named values throws. A table of cases pairs a factory for a request
 * with its expected body. One parameterized test builds each request fresh, serializes it through
 * write_request_body and compares whole strings, so member order, escaping and spacing all count.
 * A separate test calls write directly so it can inspect the error's attached message and throwing
 * function.
 */
#include "client_api/v5/client_requests.hpp"
#include "client_api/json_object_reader.hpp"
#include "json/errors.hpp"
#include "json/json_value.hpp"

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace qv::client_api::v5 {
namespace {

// Thin wrapper so each case reads as the body of a request; the result is compared as a string,
// not as parsed JSON.
std::string body_of(const OutSerializable& request) {
    return write_request_body(request);
}

// Device value for the proximity case; it must appear verbatim, with its members in this order,
// nested under "device" in the body.
json::JsonValue device_item() {
    return json::JsonValue(json::JsonMembers{
        {"n", "bluetooth"},
        {"p", json::JsonElements{json::JsonMembers{{"k", "name"}, {"v", "Phone"}},
                                 json::JsonMembers{{"k", "address"}, {"v", "001A7DDA7113"}}}},
    });
}

struct RequestCase {
    const char* name;
    // A factory rather than an object, because the request is handled through unique_ptr and each
    // test needs its own instance.
    std::function<std::unique_ptr<OutSerializable>()> make;
    std::string json;
};

// Gtest prints a parameter through this overload, so a failure shows the expected body instead of
// raw bytes.
void PrintTo(const RequestCase& c, std::ostream* out) {
    *out << c.json;
}

class Request : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Request, WritesItsMembersInTheOrderTheServiceReadsThem) {
    EXPECT_EQ(body_of(*GetParam().make()), GetParam().json);
}

// Each case is named by its name field; gtest needs these names to be unique and made of letters,
// digits and underscores. The escaping case expects a backslash before the quote and before the
// backslash, and the newline written as \n.
INSTANTIATE_TEST_SUITE_P(
    Messages, Request,
    ::testing::Values(
        RequestCase{"Authenticate",
                    [] { return std::make_unique<ClientAuthenticateRequest>("c-1", "s-1"); },
                    R"({"customerId":"c-1","sessionId":"s-1"})"},
        RequestCase{"Associate",
                    [] { return std::make_unique<ClientAssociateRequest>("c-2", "s-2"); },
                    R"({"customerId":"c-2","sessionId":"s-2"})"},
        RequestCase{"EmptyIds", [] { return std::make_unique<ClientAssociateRequest>("", ""); },
                    R"({"customerId":"","sessionId":""})"},
        RequestCase{"TextIsEscaped",
                    [] { return std::make_unique<ClientAuthenticateRequest>("a\"b\\c", "\n"); },
                    R"({"customerId":"a\"b\\c","sessionId":"\n"})"},
        RequestCase{"Task", [] { return std::make_unique<ClientTaskRequest>("c", "s", "t-9"); },
                    R"({"customerId":"c","sessionId":"s","taskId":"t-9"})"},
        RequestCase{"SignConfirmed",
                    [] {
                        return std::make_unique<ClientSignTaskRequest>("c", "s", "t",
                                                                       TaskState::kConfirmed);
                    },
                    R"({"customerId":"c","sessionId":"s","taskId":"t","taskState":"CONFIRMED"})"},
        RequestCase{"SignCanceled",
                    [] {
                        return std::make_unique<ClientSignTaskRequest>("c", "s", "t",
                                                                       TaskState::kCanceled);
                    },
                    R"({"customerId":"c","sessionId":"s","taskId":"t","taskState":"CANCELED"})"},
        RequestCase{"ActivateProximity",
                    [] {
                        // The expected body below is three adjacent raw literals joined by the
                        // compiler; the device value is written as a nested object after the
                        // signature.
                        return std::make_unique<ClientActivateProximityRequest>(
                            "c", "s", "p-1", "c2ln", device_item());
                    },
                    R"({"customerId":"c","sessionId":"s","purchaseId":"p-1","signature":"c2ln",)"
                    R"("device":{"n":"bluetooth","p":[{"k":"name","v":"Phone"},)"
                    R"({"k":"address","v":"001A7DDA7113"}]}})"}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(SignTaskRequest, RefusesAStateOutsideTheTwo) {
    // 7 is cast into TaskState although it matches neither value the two sign cases above write.
    const ClientSignTaskRequest request("c", "s", "t", static_cast<TaskState>(7));
    json::JsonValue body;
    // write is called on a reader over an empty value in new_object mode, so the exception reaches
    // the catch below as thrown.
    JsonObjectReader object(body, JsonObjectReader::new_object);
    try {
        request.write(object);
        FAIL() << "written";
    } catch (const json::JsonConversionError& error) {
        // Boost error info carries the text, which must name the offending number, and the
        // throwing function, which must contain to_json, showing the converter for TaskState is
        // what refuses it.
        const auto* message = boost::get_error_info<ErrorMessage>(error);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(*message, "Invalid TaskState 7");
        const auto* function = boost::get_error_info<boost::throw_function>(error);
        ASSERT_NE(function, nullptr);
        EXPECT_NE(std::string(*function).find("to_json"), std::string::npos);
    }
    // The converter also works on its own: a valid state gives its text and a negative value
    // throws the same error type.
    EXPECT_EQ(json::JsonConverter<TaskState>::to_json(TaskState::kCanceled),
              json::JsonValue("CANCELED"));
    EXPECT_THROW(json::JsonConverter<TaskState>::to_json(static_cast<TaskState>(-1)),
                 json::JsonConversionError);
}

}  // namespace
}  // namespace qv::client_api::v5
