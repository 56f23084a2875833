#include "client_api/tevrin_instance.hpp"

#include "core/exception.hpp"

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers headers_of(const web::HttpRequest& request) {
    Headers headers;
    for (const auto& header : request.headers()) {
        headers.emplace_back(header.name, header.value);
    }
    return headers;
}

// 44 consecutive bytes from `first`: a credential of the real length.
std::string credential_from(char first) {
    std::string credential;
    for (int i = 0; i < 44; ++i) {
        credential.push_back(static_cast<char>(first + i));
    }
    return credential;
}

struct TextCase {
    const char* name;
    std::string text;
    bool accepted;
};

void PrintTo(const TextCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class ApplicationLabel : public ::testing::TestWithParam<TextCase> {};

TEST_P(ApplicationLabel, IsTakenOnlyWhenMadeOfLettersDigitsAndHyphens) {
    tevrin_instance instance("token");
    instance.set_application_label("Before");
    if (GetParam().accepted) {
        instance.set_application_label(GetParam().text);
        EXPECT_EQ(instance.application_label(), GetParam().text);
        return;
    }
    try {
        instance.set_application_label(GetParam().text);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid application label");
        const auto* function = boost::get_error_info<boost::throw_function>(error);
        ASSERT_NE(function, nullptr);
        EXPECT_NE(std::string(*function).find("set_application_label"), std::string::npos);
    }
    EXPECT_EQ(instance.application_label(), "Before");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ApplicationLabel,
    ::testing::Values(TextCase{"Edition", "MoskelDemo", true},
                      TextCase{"DigitsAndHyphens", "Tevrin-2-x", true},
                      TextCase{"SingleHyphen", "-", true}, TextCase{"Empty", "", false},
                      TextCase{"Blank", "Moskel Demo", false},
                      TextCase{"Underscore", "Moskel_Demo", false},
                      TextCase{"Dot", "Moskel.Demo", false},
                      TextCase{"Slash", "Moskel/Demo", false},  // would split the User-Agent
                      TextCase{"Utf8Letter", "Mosk\xC3\xA9l", false},
                      TextCase{"EmbeddedNul", std::string("Moskel\0Demo", 11), false}),
    [](const auto& test_info) { return test_info.param.name; });

class ApplicationVersion : public ::testing::TestWithParam<TextCase> {};

TEST_P(ApplicationVersion, IsTakenOnlyWhenMadeOfLettersDigitsAndMarks) {
    tevrin_instance instance("token");
    instance.set_application_label("MoskelDemo");
    instance.set_application_version("0.1");
    if (GetParam().accepted) {
        instance.set_application_version(GetParam().text);
        EXPECT_EQ(instance.user_agent(), "MoskelDemo/windows/" + GetParam().text + "/1.41.0");
        return;
    }
    try {
        instance.set_application_version(GetParam().text);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid application version");
    }
    EXPECT_EQ(instance.user_agent(), "MoskelDemo/windows/0.1/1.41.0");
}

INSTANTIATE_TEST_SUITE_P(Texts, ApplicationVersion,
                         ::testing::Values(TextCase{"Release", "1.14.1", true},
                                           TextCase{"EveryMark", "1.0-rc_2+build~3", true},
                                           TextCase{"Empty", "", true},
                                           TextCase{"Blank", "1.14 1", false},
                                           TextCase{"Slash", "1/14", false},
                                           TextCase{"Utf8Letter", "1.0\xC3\xA9", false},
                                           TextCase{"HighByte", "1.0\xFF", false}),
                         [](const auto& test_info) { return test_info.param.name; });

TEST(TevrinInstance, StartsWithItsTokenAndNothingElse) {
    const tevrin_instance instance("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    EXPECT_EQ(instance.url_token(), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    EXPECT_EQ(instance.application_label(), "");
    EXPECT_EQ(instance.user_agent(), "/windows//1.41.0");
    EXPECT_THROW(instance.make_http_request(web::Uri("https://127.0.0.1/clientapi/5/task")),
                 ServerCredentialNotFound);
}

TEST(TevrinInstance, UserAgentJoinsLabelPlatformVersionAndFixedText) {
    tevrin_instance instance("token");
    instance.set_application_label("MoskelDemo");
    instance.set_application_version("1.14.1");
    EXPECT_EQ(instance.user_agent(), "MoskelDemo/windows/1.14.1/1.41.0");
}

TEST(TevrinInstance, RequestsCarryTheFourHeadersInOrder) {
    tevrin_instance instance("token");
    instance.set_application_label("MoskelDemo");
    instance.set_application_version("1.14.1");
    instance.set_credential(credential_from(0));

    const web::Uri uri("https://127.0.0.1:4443/clientapi/5/associate");
    const Headers expected = {
        {"Accept", "application/json"},
        {"Authorization", "Basic AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKis="},
        {"User-Agent", "MoskelDemo/windows/1.14.1/1.41.0"},
        {"Content-Type", "application/json; charset=utf-8"},
    };
    // A second request for the same address is a new request with the same head.
    for (int round = 0; round < 2; ++round) {
        const auto request = instance.make_http_request(uri);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->uri(), uri);
        EXPECT_EQ(headers_of(*request), expected);
        EXPECT_EQ(request->method(), "");
        EXPECT_EQ(request->content(), "");
    }
}

TEST(TevrinInstance, ALaterCredentialReplacesTheEarlierOne) {
    tevrin_instance instance("token");
    instance.set_application_label("MoskelDemo");
    instance.set_credential(credential_from(0));
    instance.set_credential(credential_from(100));

    const auto request = instance.make_http_request(web::Uri("https://127.0.0.1/clientapi/5"));
    EXPECT_EQ(request->find_headers("Authorization"),
              std::vector<std::string>{
                  "Basic ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo8="});
}

class AnsweringWaiter : public inquiry_waiter {
public:
    std::string text() const override { return "{}"; }
    void answer(const std::string& action_id) override { answer_ = action_id; }
    std::string answer_;
};

TEST(TevrinInstance, SignalsHandTheirObjectToEverySlot) {
    tevrin_instance instance("token");

    instance.inquiry_signal().connect([](const boost::shared_ptr<inquiry_waiter>& waiter,
                                         std::stop_token) { waiter->answer("1"); });
    const auto waiter = boost::make_shared<AnsweringWaiter>();
    instance.inquiry_signal()(waiter, std::stop_token());
    EXPECT_EQ(waiter->answer_, "1");

    instance.proximity_device_signal().connect(
        [](const boost::shared_ptr<boost::promise<ProximityDevice>>& promise, std::stop_token) {
            promise->set_value(ProximityDevice{"Phone", "001A7DDA7113"});
        });
    auto promise = boost::make_shared<boost::promise<ProximityDevice>>();
    auto future = promise->get_future();
    instance.proximity_device_signal()(std::move(promise), std::stop_token());
    ASSERT_TRUE(future.is_ready());
    EXPECT_EQ(future.get(), (ProximityDevice{"Phone", "001A7DDA7113"}));
}

}  // namespace
}  // namespace qv
