#include "ui/application.hpp"

#include "client_api/simulator_log.hpp"
#include "operations/task_inquiry_waiter.hpp"
#include "platform/desktop/desktop_recording.hpp"
#include "running_application.hpp"
#include "simulator/auth_service.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::platform::RecordingDesktop;
using tevrin::Application;
using tevrin::test::RunningApplication;

constexpr const char* kTask =
    R"({"id": "t-1", "title": "Pay 10 EUR?", "message": "To the shop \"Corner\"", "user": "u", )"
    R"("site": "s", "timestamp": "1700000000000"})";

const std::string kProximityPrompt =
    "Please select the Bluetooth device that you want to use as the proximity device.";

// A radio with two paired devices.
class TwoDevices : public qv::platform::BluetoothRadio {
public:
    std::vector<qv::platform::PairedBluetoothDevice> paired_devices() override {
        return {{{0x0B, 0x71, 0xDA, 0x7D, 0x1A, 0x00}, "Phone", "phone"},
                {{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, "Watch", "watch"}};
    }
    qv::platform::ServiceLookup lookup_service(const qv::platform::PairedBluetoothDevice&,
                                               std::string_view,
                                               std::chrono::milliseconds) override {
        return {qv::platform::ServiceLookup::Outcome::not_offered, 0, ""};
    }
};

// A system without Bluetooth (no service, or no adapter), or with an adapter
// and nothing paired.
class NoDevices : public qv::platform::BluetoothRadio {
public:
    explicit NoDevices(bool adapter) : adapter_(adapter) {}
    std::vector<qv::platform::PairedBluetoothDevice> paired_devices() override { return {}; }
    std::optional<std::vector<qv::platform::PairedBluetoothDevice>> find_paired_devices() override {
        if (!adapter_) {
            return std::nullopt;
        }
        return std::vector<qv::platform::PairedBluetoothDevice>();
    }
    qv::platform::ServiceLookup lookup_service(const qv::platform::PairedBluetoothDevice&,
                                               std::string_view,
                                               std::chrono::milliseconds) override {
        return {qv::platform::ServiceLookup::Outcome::not_offered, 0, ""};
    }

private:
    bool adapter_;
};

std::vector<std::size_t> frames_of(const std::vector<RecordingDesktop::Event>& events) {
    std::vector<std::size_t> frames;
    for (const auto& event : events) {
        frames.push_back(std::stoul(event.detail));
    }
    return frames;
}

std::vector<std::size_t> one_cycle() {
    std::vector<std::size_t> frames;
    for (std::size_t frame = 1; frame <= 24; ++frame) {
        frames.push_back(frame % 24);
    }
    return frames;
}

template <class Clock = std::chrono::steady_clock>
std::chrono::milliseconds since(typename Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The lines logged since the capture was cleared that say why the program ends.
std::vector<std::string> ending_lines() {
    std::vector<std::string> lines = qv::test::CapturedLog::instance().lines();
    std::erase_if(lines, [](const std::string& line) {
        return !line.ends_with(": the program ends") || line.find("Update check") != line.npos;
    });
    return lines;
}

class ApplicationTest : public testing::Test {
protected:
    Application::Options options() {
        Application::Options options;
        options.radio = std::make_shared<TwoDevices>();
        return options;
    }

    std::string api(const std::string& method, const std::string& query = "") {
        return "/api/2/" + method + ".json?api=" + simulator_.base_uri() + "&" + query;
    }

    // The "sign" requests the service received, with what they carried.
    std::vector<std::string> signs() const {
        return qv::test::data_sent_to(simulator_.log(), "sign");
    }

    void advance(RunningApplication& running, std::chrono::milliseconds duration) {
        running.on_ui([&] {
            desktop_.advance(duration);
            return 0;
        });
    }

    RecordingDesktop desktop_;
    qv::test::AuthServiceSimulator simulator_;
};

TEST_F(ApplicationTest, ShowsTheIdleIconWithItsMenuAndTooltip) {
    RunningApplication running(desktop_, options());
    const auto created = desktop_.events("tray.create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].detail,
              "Quorvane MoskelDemo 1.14.1|Settings...*|-|Show Resource Folder|Exit|");
    EXPECT_EQ(frames_of(desktop_.events("tray.frame")), std::vector<std::size_t>{0});
}

// Busy and idle come from a server thread; the frames are shown on the UI thread,
// 70 ms apart on its clock, one whole cycle ending on the idle icon.
TEST_F(ApplicationTest, OneStatusCallAnimatesOneCycleThenNothing) {
    RunningApplication running(desktop_, options());
    EXPECT_EQ(running.get("/api/1/status.json"), R"({"statusCode":200})");
    EXPECT_EQ(running.get("/api/2/status.json"), R"({"statusCode":200})");
    ASSERT_TRUE(desktop_.wait_for("timer.start", 1, 5s));
    const auto started = desktop_.now();
    advance(running, 10s);
    const auto shown = desktop_.events("tray.frame");
    ASSERT_EQ(shown.size(), 25u);  // the idle icon, then one cycle
    EXPECT_EQ(frames_of({shown.begin() + 1, shown.end()}), one_cycle());
    for (std::size_t i = 1; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].at - started, 70ms * static_cast<int>(i));
    }
    EXPECT_EQ(desktop_.events("timer.start").size(), 1u);
    EXPECT_FALSE(running.on_ui([&] { return desktop_.timer_running(); }));
}

TEST_F(ApplicationTest, OverlappingCallsKeepTheAnimationRunningUntilTheLastEnds) {
    RunningApplication running(desktop_, options());
    auto waiting = running.get_later(api("activateProximity", "customerId=c&purchaseId=p"));
    ASSERT_TRUE(desktop_.wait_for("picker.show", 1, 10s));
    EXPECT_EQ(running.get_tls("/api/2/status.json"), R"({"statusCode":200})");
    advance(running, 5s);
    EXPECT_TRUE(running.on_ui([&] { return desktop_.timer_running(); }));

    desktop_.press_cancel(running.on_ui([&] { return desktop_.open_dialogs().at(0); }));
    EXPECT_EQ(waiting.get(), R"({"statusCode":400})");
    advance(running, 5s);
    EXPECT_FALSE(running.on_ui([&] { return desktop_.timer_running(); }));
    const auto shown = frames_of(desktop_.events("tray.frame"));
    EXPECT_EQ(shown.back(), 0u);
    EXPECT_EQ((shown.size() - 1) % 24, 0u);
    const auto timers = desktop_.events("timer.start");
    EXPECT_EQ(std::count_if(timers.begin(), timers.end(),
                            [](const auto& timer) { return timer.detail == "70"; }),
              1)
        << "one animation timer (the picker has its own)";
}

TEST_F(ApplicationTest, MenuOpensTheSettingsPageAndTheResourceFolder) {
    qv::test::CapturedLog::instance().clear();
    RunningApplication running(desktop_, options());
    desktop_.choose_menu(Application::kCommandSettingsPage);
    desktop_.choose_menu(Application::kCommandResourceFolder);
    ASSERT_TRUE(desktop_.wait_for("open", 2, 10s));
    const auto opened = desktop_.events("open");
    const std::string url = running.host().settings_page_url();
    EXPECT_EQ(opened[0].detail, url);
    EXPECT_EQ(opened[1].detail, running.resource_folder().string());
    const auto lines = qv::test::CapturedLog::instance().lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "400 Open url: " + url), lines.end());
    // The settings page itself answers at that address.
    EXPECT_NE(running.get(url.substr(url.find('/', 7))).find("proxyHost"), std::string::npos);
}

TEST_F(ApplicationTest, TaskAnswersReachTheServiceAndEveryOtherEndSendsNothing) {
    struct Case {
        const char* what;
        std::optional<RecordingDesktop::DialogAnswer> user;
        const char* status;
        const char* state;  // of the "sign" sent, if any
    };
    const Case cases[] = {
        {"Allow", RecordingDesktop::DialogAnswer{true, 0}, R"({"statusCode":200})", "CONFIRMED"},
        {"Deny", RecordingDesktop::DialogAnswer{true, 1}, R"({"statusCode":200})", "CANCELED"},
        {"Cancel", RecordingDesktop::DialogAnswer{false, 0}, R"({"statusCode":400})", nullptr},
    };
    RunningApplication running(desktop_, options());
    bool first = true;
    for (const Case& c : cases) {
        simulator_.plan(std::string(first ? "[{}, " : "[") + R"({"data": {"task": )" + kTask +
                        R"(}}, {"data": {"result": true}}])");
        first = false;
        const std::size_t signs_before = signs().size();
        desktop_.answer_next_dialog(*c.user);
        EXPECT_EQ(running.get(api("task", "taskId=t-1")), c.status) << c.what;
        const auto sent = signs();
        if (c.state != nullptr) {
            ASSERT_EQ(sent.size(), signs_before + 1) << c.what;
            EXPECT_NE(sent.back().find(std::string(R"("taskState":")") + c.state),
                      std::string::npos)
                << sent.back();
        } else {
            EXPECT_EQ(sent.size(), signs_before) << c.what;
        }
    }
    const auto shown = desktop_.events("dialog.show");
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].detail, "1|Pay 10 EUR?");
    EXPECT_TRUE(running.on_ui([&] { return desktop_.open_dialogs().empty(); }));
}

// The API stops waiting after its limit; a dialog still shown then would take
// an "Allow" that nobody receives.
TEST_F(ApplicationTest, TheQuestionClosesWhenTheApiStopsWaiting) {
    auto options = this->options();
    options.user_wait_limit = 1s;
    RunningApplication running(desktop_, options, 1s);
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    EXPECT_EQ(running.get(api("task", "taskId=t-1")), R"({"statusCode":400})");
    const int dialog = running.on_ui([&] { return desktop_.open_dialogs().at(0); });
    advance(running, 1s);
    EXPECT_TRUE(running.on_ui([&] { return desktop_.open_dialogs().empty(); }));
    desktop_.press_send(dialog, 0);
    running.on_ui([] { return 0; });
    EXPECT_TRUE(desktop_.events("dialog.send").empty());
    EXPECT_TRUE(signs().empty());
}

// Work that cannot be queued is released at once: the API call that waits on it
// answers now, not at the end of its limit.
TEST_F(ApplicationTest, AQuestionThatCannotBeHandedOverAnswersAtOnce) {
    RunningApplication running(desktop_, options(), 20s);
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    // Each call posts twice: the animation's start when it begins, then its
    // question.
    desktop_.fail(RecordingDesktop::Call::post, 2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(running.get(api("task", "taskId=t-1")), R"({"statusCode":400})");
    EXPECT_LT(since(start), 3s);

    desktop_.fail(RecordingDesktop::Call::post, 2);
    EXPECT_EQ(running.get(api("activateProximity", "customerId=c&purchaseId=p")),
              R"({"statusCode":400})");
    EXPECT_LT(since(start), 6s);
    EXPECT_TRUE(signs().empty());
}

TEST_F(ApplicationTest, ThePickerListsThePairedDevicesAndDeliversTheFirstChosen) {
    RunningApplication running(desktop_, options());
    simulator_.plan(R"([{}, {"data": {"puc": "PUC-1"}}])");
    desktop_.answer_next_picker({1, 0});
    EXPECT_EQ(running.get(api("activateProximity", "customerId=c&purchaseId=p&signature=s")),
              R"({"statusCode":200,"PUC":"PUC-1"})");
    const auto shown = desktop_.events("picker.show");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].detail, "1|" + kProximityPrompt);
    const auto spec = running.on_ui([&] { return desktop_.picker_spec(1); });
    EXPECT_EQ(spec.title, "Bluetooth");
    EXPECT_EQ(spec.name_column, "Name");
    EXPECT_EQ(spec.address_column, "Address");
    EXPECT_EQ(spec.accept, "_OK");
    EXPECT_EQ(spec.cancel, "_Cancel");
    const auto devices = spec.devices;
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "Phone");
    EXPECT_EQ(devices[0].address, "00:1A:7D:DA:71:0B");
    const auto activations = qv::test::data_sent_to(simulator_.log(), "activateProximity");
    ASSERT_FALSE(activations.empty());
    const std::string& sent = activations.back();
    EXPECT_NE(sent.find("Watch"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Phone"), std::string::npos) << sent;
}

// With an adapter and nothing paired, the picker says so, and all its texts are
// in the user's language.
TEST_F(ApplicationTest, WithNothingPairedThePickerSaysSoInTheUsersLanguage) {
    const qv::test::ScopedEnvironment chinese("TEVRIN_CODE_PAGE", "936");
    auto options = this->options();
    options.radio = std::make_shared<NoDevices>(true);
    RunningApplication running(desktop_, options);
    auto waiting = running.get_later(api("activateProximity", "customerId=c&purchaseId=p"));
    ASSERT_TRUE(desktop_.wait_for("picker.show", 1, 10s));
    const auto spec = running.on_ui([&] { return desktop_.picker_spec(1); });
    EXPECT_TRUE(spec.devices.empty());
    EXPECT_EQ(spec.title, "蓝牙");
    EXPECT_EQ(spec.prompt, "请选择您希望用作近场认证设备的蓝牙设备。");
    EXPECT_EQ(spec.name_column, "名称");
    EXPECT_EQ(spec.address_column, "地址");
    EXPECT_EQ(spec.accept, "确定(_O)");
    EXPECT_EQ(spec.cancel, "取消(_C)");
    EXPECT_EQ(spec.no_device,
              "此计算机没有已配对的蓝牙设备。请先在系统的蓝牙设置中配对设备，然后再试一次。");
    desktop_.press_cancel(1);
    EXPECT_EQ(waiting.get(), R"({"statusCode":400})");
}

// Without Bluetooth there is nothing to choose from: the call answers at once
// and nothing is shown.
TEST_F(ApplicationTest, WithoutBluetoothADeviceChoiceAnswersAtOnceAndShowsNothing) {
    auto options = this->options();
    options.radio = std::make_shared<NoDevices>(false);
    RunningApplication running(desktop_, options);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(running.get(api("activateProximity", "customerId=c&purchaseId=p")),
              R"({"statusCode":400})");
    EXPECT_LT(since(start), 1s);
    running.on_ui([] { return 0; });
    EXPECT_TRUE(desktop_.events("picker.show").empty());
    EXPECT_TRUE(qv::test::data_sent_to(simulator_.log(), "activateProximity").empty());
}

// One question at a time: while one is on screen, a call that would ask another
// is answered 400 at once (on the other server: each runs one call at a time),
// is logged, and reaches neither the screen nor the service.
TEST_F(ApplicationTest, WhileAQuestionIsShownAnotherCallIsRefusedAtOnce) {
    qv::test::CapturedLog::instance().clear();
    RunningApplication running(desktop_, options());
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    auto first = running.get_later(api("task", "taskId=t-1"));
    ASSERT_TRUE(desktop_.wait_for("dialog.show", 1, 10s));
    const std::size_t requests = qv::test::parse_simulator_log(simulator_.log()).size();

    for (const std::string& target :
         {api("task", "taskId=t-2"), api("activateProximity", "customerId=c&purchaseId=p")}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(running.get_tls(target), R"({"statusCode":400})") << target;
        EXPECT_LT(since(start), 2s) << target;
    }
    running.on_ui([] { return 0; });
    EXPECT_EQ(desktop_.events("dialog.show").size(), 1u);
    EXPECT_TRUE(desktop_.events("picker.show").empty());
    EXPECT_EQ(qv::test::parse_simulator_log(simulator_.log()).size(), requests);
    const auto lines = qv::test::CapturedLog::instance().lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find(
                                           "refused, the user is being asked another "
                                           "question") != std::string::npos;
                            }),
              2);

    // Once the question has ended, the next call asks again.
    desktop_.press_cancel(1);
    EXPECT_EQ(first.get(), R"({"statusCode":400})");
    desktop_.answer_next_picker({});
    EXPECT_EQ(running.get(api("activateProximity", "customerId=c&purchaseId=p")),
              R"({"statusCode":400})");
    EXPECT_EQ(desktop_.events("picker.show").size(), 1u);
    EXPECT_TRUE(signs().empty());
}

// The API's wait runs from the moment the call asked, also while its window
// waits for a busy UI thread: the window goes when that wait ends (the limit
// less the time already waited, not a whole limit after it appeared), its call
// answers then, and a later click does nothing.
TEST_F(ApplicationTest, AWindowEndsWithItsCallAfterTheLimitLessTheTimeItWaitedToBeShown) {
    constexpr auto kLimit = 6s;
    constexpr auto kBusy = 2s;
    auto options = this->options();
    options.user_wait_limit = kLimit;
    RunningApplication running(desktop_, options, kLimit);
    struct Case {
        std::string target;
        const char* shown;
    };
    const Case cases[] = {{api("task", "taskId=t-1"), "dialog.show"},
                          {api("activateProximity", "customerId=c&purchaseId=p"), "picker.show"}};
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    for (const Case& c : cases) {
        // The UI thread is busy from before the call hands its window over (the
        // animation's start and the window are its two posts) until kBusy after.
        const std::size_t posts = desktop_.events("post").size();
        desktop_.post([&] {
            desktop_.wait_for("post", posts + 3, 10s);
            std::this_thread::sleep_for(kBusy);
        });
        auto answer = running.get_later(c.target);
        ASSERT_TRUE(desktop_.wait_for(c.shown, 1, 20s)) << c.target;
        const int window = running.on_ui([&] { return desktop_.open_dialogs().at(0); });

        advance(running, kLimit - kBusy + 500ms);
        EXPECT_TRUE(running.on_ui([&] { return desktop_.open_dialogs().empty(); })) << c.target;
        ASSERT_EQ(answer.wait_for(2s), std::future_status::ready) << c.target;
        EXPECT_EQ(answer.get(), R"({"statusCode":400})") << c.target;

        desktop_.press_send(window, 0);
        desktop_.choose_devices(window, {0});
        running.on_ui([] { return 0; });
        EXPECT_TRUE(desktop_.events("dialog.send").empty()) << c.target;
        EXPECT_TRUE(desktop_.events("picker.choose").empty()) << c.target;
    }
    EXPECT_TRUE(signs().empty());
    EXPECT_TRUE(qv::test::data_sent_to(simulator_.log(), "activateProximity").empty());
}

// A call that stops waiting before its window's time is up (its page has
// gone) withdraws its question: the window closes within a second, a click
// after that reaches nobody, and a question withdrawn before it could be shown
// is never shown.
TEST_F(ApplicationTest, AWithdrawnQuestionOrPickerClosesAtOnce) {
    RunningApplication running(desktop_, options());
    qv::tevrin_instance& instance = running.host().instance();
    for (const bool picker : {false, true}) {
        std::stop_source call;
        auto waiter = boost::make_shared<tevrin::tevrin_api::v2::TaskInquiryWaiter>("T", "M");
        auto device = boost::make_shared<boost::promise<qv::ProximityDevice>>();
        if (picker) {
            instance.proximity_device_signal()(device, call.get_token());
        } else {
            instance.inquiry_signal()(waiter, call.get_token());
        }
        ASSERT_TRUE(desktop_.wait_for(picker ? "picker.show" : "dialog.show", 1, 10s));
        const int window = running.on_ui([&] { return desktop_.open_dialogs().at(0); });

        const auto withdrawn = std::chrono::steady_clock::now();
        call.request_stop();
        EXPECT_TRUE(qv::test::eventually(
            [&] { return running.on_ui([&] { return desktop_.open_dialogs().empty(); }); }, 1s))
            << (picker ? "picker" : "question");
        EXPECT_LT(since(withdrawn), 1s);
        desktop_.press_send(window, 0);
        desktop_.choose_devices(window, {0});
        running.on_ui([] { return 0; });
        EXPECT_TRUE(desktop_.events("dialog.send").empty());
        EXPECT_TRUE(desktop_.events("picker.choose").empty());
    }
    std::stop_source gone;
    gone.request_stop();
    instance.inquiry_signal()(
        boost::make_shared<tevrin::tevrin_api::v2::TaskInquiryWaiter>("T", "M"), gone.get_token());
    instance.proximity_device_signal()(boost::make_shared<boost::promise<qv::ProximityDevice>>(),
                                       gone.get_token());
    running.on_ui([] { return 0; });
    EXPECT_EQ(desktop_.events("dialog.show").size(), 1u);
    EXPECT_EQ(desktop_.events("picker.show").size(), 1u);
}

// Exit while a question waits: its call answers 400 at once while the servers
// still run, then the loop ends, and the icon goes with the window.
TEST_F(ApplicationTest, ExitClosesWhatIsShownAnswersTheWaitingCallAndEnds) {
    auto running = std::make_unique<RunningApplication>(desktop_, options());
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    auto task = running->get_later(api("task", "taskId=t-1"));
    ASSERT_TRUE(desktop_.wait_for("dialog.show", 1, 10s));

    qv::test::CapturedLog::instance().clear();
    const auto start = std::chrono::steady_clock::now();
    desktop_.choose_menu(Application::kCommandExit);
    EXPECT_EQ(task.get(), R"({"statusCode":400})");
    EXPECT_TRUE(running->has_ended(2s));
    EXPECT_LT(since(start), 2s);
    running.reset();
    EXPECT_EQ(desktop_.events("tray.remove").size(), 1u);
    EXPECT_TRUE(signs().empty());
    EXPECT_EQ(ending_lines(),
              std::vector<std::string>{"400 Exit was chosen in the tray menu: the program ends"});
}

// The same from another thread (the update is ready, or SIGTERM), while the
// device picker waits. Requests that follow the first (a log-out's SIGHUP
// after its SIGTERM, the display going with it) end nothing more and the log
// tells only the first.
TEST_F(ApplicationTest, ExitRequestedFromAnotherThreadEndsTheSameWay) {
    RunningApplication running(desktop_, options());
    auto proximity = running.get_later(api("activateProximity", "customerId=c&purchaseId=p"));
    ASSERT_TRUE(desktop_.wait_for("picker.show", 1, 10s));
    qv::test::CapturedLog::instance().clear();
    std::thread([&] {
        running.application().OnExitRequested("Signal SIGTERM received");
        running.application().OnExitRequested("Signal SIGHUP received");
    }).join();
    EXPECT_EQ(proximity.get(), R"({"statusCode":400})");
    EXPECT_TRUE(running.has_ended(2s));
    running.application().OnExitRequested("The display :9 went away");
    EXPECT_EQ(ending_lines(),
              std::vector<std::string>{"400 Signal SIGTERM received: the program ends"});
}

TEST_F(ApplicationTest, WithoutADisplayQuestionsAreDeclinedAtOnce) {
    const auto headless = qv::platform::make_headless_desktop();
    RunningApplication running(*headless, options(), 20s);
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(running.get(api("task", "taskId=t-1")), R"({"statusCode":400})");
    EXPECT_EQ(running.get(api("activateProximity", "customerId=c&purchaseId=p")),
              R"({"statusCode":400})");
    EXPECT_LT(since(start), 5s);
    EXPECT_TRUE(signs().empty());
    EXPECT_FALSE(running.application().ShowBalloon({"t", "x", 8000}));
}

TEST_F(ApplicationTest, BalloonTitleAndTextAreCutNotRefused) {
    RunningApplication running(desktop_, options());
    const std::string title = std::string(60, 't') + "äöü" + "xyz";  // 66 characters
    const std::string text = std::string(254, 'x') + "€€";           // 256 characters
    EXPECT_TRUE(running.on_ui([&] {
        return running.application().ShowBalloon({title, text, 8000});
    }));
    const auto notified = desktop_.events("notify");
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].detail, std::string(60, 't') + "äöü|" + std::string(254, 'x') + "€|8000");
}

}  // namespace
