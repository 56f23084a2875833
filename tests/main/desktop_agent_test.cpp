// The program on a desktop: a private X session with a window manager, a tray
// host and a notification daemon; the page of another loopback origin in
// headless Chromium; the service simulator. The person is xdotool.

#include "agent_process.hpp"
#include "update_hosts.hpp"

#include "client_api/simulator_log.hpp"
#include "json/json_value.hpp"
#include "simulator/auth_service.hpp"
#include "support/fake_bluez.hpp"
#include "support/glib_complaints.hpp"
#include "support/network_namespace.hpp"
#include "support/x_session.hpp"
#include "ui/product_setting.hpp"
#include "web/server/loopback_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::test::PeerProcess;
using qv::test::XSession;
using tevrin::test::AgentEnvironment;
using tevrin::test::AgentProcess;

constexpr const char* kTask =
    R"({"id": "t-1", "title": "Sign in to Example Bank", )"
    R"("message": "Example Bank asks you to confirm a sign-in from Berlin at 10:42.", )"
    R"("user": "alice", "site": "bank.example", "timestamp": "1700000000000"})";

std::string screenshot(const std::string& name) {
    const std::string path = "screenshots/" + name + ".png";
    XSession::screenshot(path);
    return path;
}

// The page's origin: a server of its own on another loopback port.
class PageServer {
public:
    PageServer(unsigned short agent_port, const std::string& api)
        : process_({"/usr/bin/python3", "-B",
                    std::string(TEVRIN_SOURCE_DIR) + "/tests/browser/page_server.py",
                    "--agent-port", std::to_string(agent_port), "--api", api}) {
        XSession::wait_until(
            [this] {
                const std::string out = process_.output();
                port_ = std::atoi(out.c_str());
                return port_ > 0;
            },
            10s, "page server");
    }

    std::string url(const std::string& query) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/?" + query;
    }

    // The answers the page received, as {"method", "status", "body"} objects.
    qv::json::JsonElements results() const {
        const auto fetched =
            qv::test::run_peer({"curl", "-s", "--max-time", "5",
                                "http://127.0.0.1:" + std::to_string(port_) + "/results"});
        qv::json::JsonValue list;
        if (!qv::json::parse_json_value(fetched.output, list) || list.type() != qv::json::kArray) {
            return {};
        }
        return list.as_array();
    }

    // The body of the first answer, once there is one.
    std::optional<std::string> wait_for_answer(std::chrono::milliseconds limit) const {
        std::optional<std::string> body;
        XSession::wait_until(
            [&] {
                const auto answers = results();
                if (answers.empty()) {
                    return false;
                }
                body = qv::json::get_string_value(answers[0].as_object(), "body");
                return true;
            },
            limit, nullptr);
        return body;
    }

private:
    PeerProcess process_;
    int port_ = 0;
};

// Headless Chromium with a profile of its own, showing one page until it goes.
class Browser {
public:
    Browser(const qv::test::ScratchDirectory& folder, const std::string& url)
        : process_({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    "--user-data-dir=" + (folder / "chromium-profile"), url}) {}

private:
    PeerProcess process_;
};

class DesktopAgentTest : public testing::Test {
protected:
    DesktopAgentTest() {
        // The desktop's opener, replaced by one that notes what it was asked to open.
        const std::string opener = environment_.folder() / "bin/xdg-open";
        std::filesystem::create_directories(environment_.folder() / "bin");
        qv::test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                         (environment_.folder() / "opened") + "'\n");
        ::chmod(opener.c_str(), 0755);
    }

    // Ended, as a person ends it, so that its output holds all it had to say
    // from its start to its end: GLib and GTK said nothing of their own.
    void TearDown() override {
        for (const auto& agent : agents_) {
            if (!agent->wait(0ms)) {
                agent->signal(SIGTERM);
                agent->wait(5s);
            }
            std::vector<std::string> complaints = qv::test::glib_complaints(agent->output());
            std::erase_if(complaints, [this](const std::string& complaint) {
                return tolerated_complaint_ && std::regex_search(complaint, *tolerated_complaint_);
            });
            EXPECT_EQ(complaints, std::vector<std::string>{}) << agent->output();
        }
    }

    // The program, started; it lives as long as the test.
    AgentProcess& start(const std::vector<std::string>& arguments = {},
                        const std::string& program = TEVRIN_AGENT) {
        return *agents_.emplace_back(std::make_unique<AgentProcess>(arguments, program));
    }

    std::string opened() const { return qv::test::read_file(environment_.folder() / "opened"); }

    // The middle of the tray icon, once the tray holds one.
    std::pair<int, int> icon() const {
        const auto tray = XSession::tray_window();
        if (!tray) {
            throw std::runtime_error("no tray");
        }
        XSession::Box box;
        XSession::wait_until(
            [&] {
                box = XSession::geometry(*tray);
                return box.width >= 20;
            },
            20s, "icon in the tray");
        return {box.x + box.width / 2, box.y + box.height / 2};
    }

    bool tray_is_empty() const {
        const auto tray = XSession::tray_window();
        return !tray || XSession::geometry(*tray).width < 20;
    }

    std::vector<std::string> signs() const {
        return qv::test::data_sent_to(simulator_.log(), "sign");
    }

    // A task's question is shown and its call waits when `end` takes part of
    // the session away, as a log-out does, or signals the agent. The agent
    // ends as on SIGTERM: within 2 s, with exit code 0, the call answered 400
    // and nothing sent to the service, its icon folder removed. Returns the
    // lines of its log that say why it ended.
    std::vector<std::string> end_session_while_a_question_waits(
        const std::function<void(AgentProcess&)>& end);

    XSession session_;
    AgentEnvironment environment_{true};
    // GLib's debugging switches make a complaint fatal, or silence it.
    qv::test::ScopedEnvironment no_g_debug_{"G_DEBUG", std::nullopt};
    qv::test::ScopedEnvironment path_{
        "PATH", (environment_.folder() / "bin") + ":" + std::string(std::getenv("PATH"))};
    qv::test::AuthServiceSimulator simulator_;
    std::vector<std::unique_ptr<AgentProcess>> agents_;
    // Complaints a test expects, which are not faults of the program's.
    std::optional<std::regex> tolerated_complaint_;
};

TEST_F(DesktopAgentTest, TrayIconItsMenuTheSettingsPageAndExit) {
    AgentProcess& agent = start();
    const auto listening = agent.wait_until_listening();
    EXPECT_EQ(listening.mode, "tray icon shown");
    const auto [x, y] = icon();
    screenshot("agent-tray-icon");

    XSession::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    std::this_thread::sleep_for(700ms);
    screenshot("agent-tray-menu");
    XSession::xdotool({"key", "Down", "Return"});
    EXPECT_TRUE(XSession::wait_until([&] { return !opened().empty(); }, 10s, nullptr));
    EXPECT_EQ(opened(), listening.settings_url + "\n");
    // The agent logs the page once the opener has started, so the line may
    // come after the opener's trace.
    EXPECT_TRUE(XSession::wait_until(
        [&] {
            return environment_.log().find("Open url: " + listening.settings_url) !=
                   std::string::npos;
        },
        10s, nullptr));

    XSession::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    std::this_thread::sleep_for(700ms);
    const auto start = std::chrono::steady_clock::now();
    XSession::xdotool({"key", "Up", "Return"});
    EXPECT_EQ(agent.exit_code(5s), 0) << agent.output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(XSession::wait_until([&] { return tray_is_empty(); }, 5s, nullptr));
}

// Exit from the tray while an update's archive comes in a byte every two
// seconds: the process ends within 2 s, its icon goes, and so does the
// unfinished download.
TEST_F(DesktopAgentTest, ExitFromTheTrayEndsAtOnceWhileAnUpdateDownloads) {
    const tevrin::test::SlowUpdateHosts hosts(
        tevrin::test::SlowUpdateHosts::Behaviour::trickle_archives);
    const int connections = hosts.connections();
    AgentProcess agent;
    EXPECT_EQ(agent.wait_until_listening().mode, "tray icon shown");
    const auto [x, y] = icon();
    ASSERT_TRUE(XSession::wait_until([&] { return hosts.later_check_under_way(connections); }, 20s,
                                     nullptr))
        << environment_.log();

    XSession::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    std::this_thread::sleep_for(700ms);
    screenshot("agent-exit-while-downloading");
    const auto start = std::chrono::steady_clock::now();
    XSession::xdotool({"key", "Up", "Return"});
    EXPECT_EQ(agent.exit_code(5s), 0) << agent.output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(XSession::wait_until([&] { return tray_is_empty(); }, 5s, nullptr));
    EXPECT_FALSE(std::filesystem::exists(hosts.archive()));
    EXPECT_NE(environment_.log().find("Update check given up: the program ends"), std::string::npos)
        << environment_.log();
}

TEST_F(DesktopAgentTest, TheInstallationBalloonReachesTheNotificationDaemon) {
    AgentProcess& agent = start({"--install-complete"});
    agent.wait_until_listening();
    EXPECT_TRUE(XSession::wait_until(
        [&] {
            const std::string seen = session_.notifications();
            return seen.find("string \"Quorvane MoskelDemo\"") != std::string::npos &&
                   seen.find(
                       "string \"Installation complete! You can always find MoskelDemo "
                       "here.\"") != std::string::npos &&
                   seen.find("int32 8000") != std::string::npos;
        },
        10s, nullptr))
        << session_.notifications();
    icon();
    std::this_thread::sleep_for(300ms);
    screenshot("agent-install-balloon");
}

// The program started to complete an update tells the user what came of it: the
// new version when it is the update (here started by hand, so on no trial), and
// that the update was not installed when it is not (the copy failed, or the
// previous program was started again after a failed trial); never both. So
// does a start that carries an open trial on and sees it fail: its new program
// ends before it takes over, or no try is left.
TEST_F(DesktopAgentTest, TheUpdateBalloonSaysWhatRunsNow) {
    const std::filesystem::path same_program = environment_.folder() / "stage-two";
    std::filesystem::copy_file(TEVRIN_AGENT, same_program);
    // An installation whose new program on trial ends at once with an error.
    const std::filesystem::path installed = environment_.folder().path() / "install" / "moskeldemo";
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(TEVRIN_AGENT, installed);
    const std::filesystem::path candidate = installed.parent_path() / ".moskeldemo.update-Ab12Cd";
    const auto plant_trial = [&](int tries) {
        qv::test::write_file(candidate, "#!/bin/sh\nexit 3\n");
        ::chmod(candidate.c_str(), 0700);
        struct stat status {};
        ASSERT_EQ(::lstat(candidate.c_str(), &status), 0);
        qv::test::write_file(
            installed.parent_path() / ".moskeldemo.trial",
            "{\"version\":\"1.14.2\",\"candidate\":\"" + candidate.filename().string() +
                "\",\"inode\":" + std::to_string(status.st_ino) +
                ",\"size\":" + std::to_string(status.st_size) + ",\"modified_ns\":" +
                std::to_string(static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                               status.st_mtim.tv_nsec) +
                ",\"tries\":" + std::to_string(tries) + "}");
    };
    const std::string updated = "The new version is 1.14.1";
    const std::string not_installed =
        "The update could not be installed. The version that runs is 1.14.1";
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::optional<int> trial_tries;  // a trial planted, with that many tries
        std::string said;
        std::string not_said;
    } cases[] = {
        {"the update",
         {"--update-complete", same_program},
         std::nullopt,
         updated,
         "could not be installed"},
        {"not the update",
         {"--update-complete", environment_.folder() / "no-such-stage-two"},
         std::nullopt,
         not_installed,
         "The new version is"},
        {"a carried-on trial whose new program fails", {}, 1, not_installed, "The new version is"},
        {"a trial with no try left", {}, 0, not_installed, "The new version is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.trial_tries) {
            plant_trial(*c.trial_tries);
        }
        // What this start sent, after what the one before it did.
        const std::size_t before = session_.notifications().size();
        const auto sent = [&] { return session_.notifications().substr(before); };
        AgentProcess& agent =
            start(c.arguments, c.trial_tries ? installed.string() : std::string(TEVRIN_AGENT));
        agent.wait_until_listening();
        EXPECT_TRUE(XSession::wait_until([&] { return sent().find(c.said) != std::string::npos; },
                                         10s, nullptr))
            << sent() << environment_.log();
        if (!c.trial_tries) {
            icon();
            std::this_thread::sleep_for(300ms);
            screenshot(std::string("agent-update-balloon-") + (c.said.size() > 30 ? "not-" : "") +
                       "installed");
        } else {
            EXPECT_FALSE(std::filesystem::exists(candidate));
        }
        EXPECT_EQ(sent().find(c.not_said), std::string::npos) << sent();
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.exit_code(5s), 0);
    }
}

// The whole road: a page of another origin asks for the task; the dialog shows
// the service's title and message; "Allow" is sent; the service hears it and the
// page gets 200.
TEST_F(DesktopAgentTest, TaskFromAPageIsAllowedInTheDialogAndConfirmed) {
    AgentProcess& agent = start();
    const auto listening = agent.wait_until_listening();
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask +
                    R"(}}, {"data": {"result": true}}])");
    PageServer page(listening.plain_port, simulator_.base_uri());
    Browser browser(environment_.folder(), page.url("run=task&taskId=t-1"));

    const auto dialog = XSession::wait_for_window("Sign in to Example Bank", 30s);
    ASSERT_TRUE(dialog) << agent.output();
    std::this_thread::sleep_for(500ms);
    screenshot("agent-task-dialog");
    XSession::xdotool({"key", "alt+s"});

    EXPECT_EQ(page.wait_for_answer(30s), R"({"statusCode":200})");
    const auto sent = signs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("taskState":"CONFIRMED")"), std::string::npos) << sent[0];
    EXPECT_FALSE(XSession::wait_for_window("Sign in to Example Bank", 1s));
}

// Cancel, the window manager's close button and the time limit all end the
// question without an answer: the page gets 400 and the service hears nothing.
TEST_F(DesktopAgentTest, CancelCloseAndTheTimeLimitAnswer400AndSendNothing) {
    qv::test::ScopedEnvironment limit("TEVRIN_USER_WAIT_SECONDS", "5");
    AgentProcess& agent = start();
    const auto listening = agent.wait_until_listening();
    const std::vector<std::string> ends = {"cancel", "close", "limit"};
    bool first = true;
    for (const std::string& end : ends) {
        simulator_.plan(std::string(first ? "[{}, " : "[") + R"({"data": {"task": )" + kTask +
                        "}}]");
        first = false;
        PageServer page(listening.plain_port, simulator_.base_uri());
        Browser browser(environment_.folder(), page.url("run=task&taskId=t-1"));
        ASSERT_TRUE(XSession::wait_for_window("Sign in to Example Bank", 30s)) << end;
        const auto start = std::chrono::steady_clock::now();
        if (end == "cancel") {
            XSession::xdotool({"key", "alt+c"});
        } else if (end == "close") {
            XSession::run({"wmctrl", "-c", "Sign in to Example Bank"});
        }
        EXPECT_EQ(page.wait_for_answer(30s), R"({"statusCode":400})") << end;
        if (end == "limit") {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
        }
        EXPECT_FALSE(XSession::wait_for_window("Sign in to Example Bank", 2s)) << end;
    }
    EXPECT_TRUE(signs().empty());
}

// SIGTERM while the question is shown: the page gets 400 at once, the process
// ends within a second or two and its icon goes.
TEST_F(DesktopAgentTest, TerminationWhileAQuestionIsShownAnswersAndEndsQuickly) {
    AgentProcess& agent = start();
    const auto listening = agent.wait_until_listening();
    icon();
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    PageServer page(listening.plain_port, simulator_.base_uri());
    Browser browser(environment_.folder(), page.url("run=task&taskId=t-1"));
    ASSERT_TRUE(XSession::wait_for_window("Sign in to Example Bank", 30s));

    const auto start = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.exit_code(3s), 0) << agent.output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(page.wait_for_answer(10s), R"({"statusCode":400})");
    EXPECT_TRUE(XSession::wait_until([&] { return tray_is_empty(); }, 5s, nullptr));
    EXPECT_FALSE(XSession::wait_for_window("Sign in to Example Bank", 1s));
    EXPECT_TRUE(signs().empty());
}

// The Bluetooth device picker on a system whose Bluetooth service is the fake
// one: with no adapter, activateProximity answers at once and nothing shows;
// with an adapter and nothing paired, the picker says so in the user's language
// (simplified Chinese here). While it is shown another question is refused at
// once, and it goes with its call at the limit.
TEST_F(DesktopAgentTest, TheDevicePickerSpeaksTheUsersLanguageAndEndsWithItsCall) {
    const qv::test::PrivateSystemBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    const qv::test::ScopedEnvironment chinese("TEVRIN_CODE_PAGE", "936");
    const qv::test::ScopedEnvironment limit("TEVRIN_USER_WAIT_SECONDS", "8");
    AgentProcess agent;
    const auto listening = agent.wait_until_listening();
    icon();
    const auto call = [&](const std::string& method, const std::string& query, bool tls) {
        const std::string target =
            "/api/2/" + method + ".json?api=" + simulator_.base_uri() + "&" + query;
        return qv::test::run_peer(
                   {"curl", "-s", "-S", "--max-time", "30", "--cacert",
                    std::string(TEVRIN_SOURCE_DIR) + "/resources/tls/root-ca.pem",
                    (tls ? "https://127.0.0.1:" + std::to_string(listening.tls_port)
                         : "http://127.0.0.1:" + std::to_string(listening.plain_port)) +
                        target})
            .output;
    };
    const std::string proximity = "customerId=c&purchaseId=p&signature=s";

    {
        const qv::test::FakeBluez adapterless("[]", false);
        ASSERT_TRUE(adapterless.ready()) << adapterless.output();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(call("activateProximity", proximity, false), R"({"statusCode":400})");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_FALSE(XSession::wait_for_window("蓝牙", 1s)) << "a picker without Bluetooth";
    }

    {
        const qv::test::FakeBluez bluez("[]");
        ASSERT_TRUE(bluez.ready()) << bluez.output();
        auto waiting = std::async(std::launch::async, [&] {
            const std::string answer = call("activateProximity", proximity, false);
            return std::pair{answer, std::chrono::steady_clock::now()};
        });
        const auto picker = XSession::wait_for_window("蓝牙", 30s);
        ASSERT_TRUE(picker) << agent.output();
        std::this_thread::sleep_for(500ms);
        screenshot("agent-device-picker-nothing-paired-zh");

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(call("task", "taskId=t-1", true), R"({"statusCode":400})");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_NE(
            environment_.log().find("task: refused, the user is being asked another question"),
            std::string::npos)
            << environment_.log();

        // The limit: the call answers, and the picker goes with it.
        ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
        const auto [answer, answered_at] = waiting.get();
        EXPECT_EQ(answer, R"({"statusCode":400})");
        EXPECT_TRUE(XSession::wait_until(
            [] {
                return XSession::xdotool({"search", "--onlyvisible", "--name", "蓝牙"}).empty();
            },
            1s, nullptr))
            << "the picker stays after its call was answered";
        EXPECT_LT(std::chrono::steady_clock::now() - answered_at, 2s);
        EXPECT_TRUE(qv::test::parse_simulator_log(simulator_.log()).empty())
            << "the service heard of a call that asked nobody: " << simulator_.log();
    }

    // With a device paired, its list has its columns in the same language.
    const qv::test::FakeBluez paired(R"([
      {"path": "/org/bluez/hci0/dev_00_1A_7D_DA_71_0B", "address": "00:1A:7D:DA:71:0B",
       "name": "\u624b\u673a", "paired": true}
    ])");
    ASSERT_TRUE(paired.ready()) << paired.output();
    auto cancelled =
        std::async(std::launch::async, [&] { return call("activateProximity", proximity, false); });
    ASSERT_TRUE(XSession::wait_for_window("蓝牙", 30s)) << agent.output();
    std::this_thread::sleep_for(500ms);
    screenshot("agent-device-picker-zh");
    XSession::xdotool({"key", "alt+c"});
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), R"({"statusCode":400})");
}

// Paired devices in the picker, one of them nameless (listed by the alias BlueZ
// gives it, its address); the user picks one and the service activates it.
TEST_F(DesktopAgentTest, ADeviceChosenInThePickerIsActivated) {
    const qv::test::PrivateSystemBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    const qv::test::FakeBluez bluez(R"([
      {"path": "/org/bluez/hci0/dev_00_1A_7D_DA_71_0B", "address": "00:1A:7D:DA:71:0B",
       "name": "Phone", "paired": true},
      {"path": "/org/bluez/hci0/dev_A0_B1_C2_D3_E4_F5", "address": "A0:B1:C2:D3:E4:F5",
       "paired": true}
    ])");
    ASSERT_TRUE(bluez.ready()) << bluez.output();
    AgentProcess agent;
    const auto listening = agent.wait_until_listening();
    simulator_.plan(R"([{}, {"data": {"puc": "PUC-1"}}])");
    PageServer page(listening.plain_port, simulator_.base_uri());
    Browser browser(environment_.folder(),
                    page.url("run=activateProximity&customerId=c&purchaseId=p&signature=s"));

    ASSERT_TRUE(XSession::wait_for_window("Bluetooth", 30s)) << agent.output();
    std::this_thread::sleep_for(500ms);
    screenshot("agent-device-picker");
    XSession::xdotool({"key", "Down", "Down", "alt+o"});

    EXPECT_EQ(page.wait_for_answer(30s), R"({"statusCode":200,"PUC":"PUC-1"})");
    const auto sent = qv::test::data_sent_to(simulator_.log(), "activateProximity");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("A0-B1-C2-D3-E4-F5"), std::string::npos) << sent[0];
    EXPECT_FALSE(XSession::wait_for_window("Bluetooth", 1s));
}

// Whether `pid`, a child of this process, has ended (it is a zombie until the
// owner reaps it, or gone).
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] == 'Z';
}

// The child of `parent` that runs the program `path`.
std::optional<pid_t> child_running(pid_t parent, const std::string& path) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                           "/children");
    for (pid_t child = 0; children >> child;) {
        std::error_code ignored;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored) ==
            std::filesystem::canonical(path)) {
            return child;
        }
    }
    return std::nullopt;
}

// `scripts/run --try` (the agent, the service simulator and the page) ends with
// the agent, whether by its menu or killed, with everything it started: even
// while a program the agent opened (a browser, here one that stays) lives on.
TEST_F(DesktopAgentTest, TheTryRunEndsWithTheAgentAndLeavesNothingRunning) {
    const std::string browser_pids = environment_.folder() / "browsers";
    qv::test::write_file(environment_.folder() / "bin/xdg-open",
                         "#!/bin/sh\necho $$ >> '" + browser_pids + "'\nexec sleep 600\n");
    for (const std::string end : {"menu", "kill"}) {
        PeerProcess run(
            {std::string(TEVRIN_SOURCE_DIR) + "/tests/browser/try_agent.sh", TEVRIN_AGENT});
        static const std::regex ready(
            R"(simulator \(https://127\.0\.0\.1:(\d+)/[\s\S]*http://127\.0\.0\.1:(\d+)/\n)");
        std::string printed;
        std::smatch found;
        ASSERT_TRUE(XSession::wait_until(
            [&] {
                printed = run.output();
                return std::regex_search(printed, found, ready);
            },
            60s, nullptr))
            << printed;
        const auto simulator_port = static_cast<unsigned short>(std::stoi(found[1]));
        const auto page_port = static_cast<unsigned short>(std::stoi(found[2]));
        const auto agent = child_running(run.pid(), TEVRIN_AGENT);
        ASSERT_TRUE(agent) << end;

        // The settings page opens in the "browser", which stays.
        const auto [x, y] = icon();
        XSession::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        std::this_thread::sleep_for(700ms);
        XSession::xdotool({"key", "Down", "Return"});
        EXPECT_TRUE(XSession::wait_until([&] { return !qv::test::read_file(browser_pids).empty(); },
                                         10s, nullptr));

        if (end == "menu") {
            XSession::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
            std::this_thread::sleep_for(700ms);
            XSession::xdotool({"key", "Up", "Return"});
        } else {
            ::kill(*agent, SIGKILL);
        }
        EXPECT_TRUE(XSession::wait_until([&] { return has_ended(run.pid()); }, 10s, nullptr))
            << end << ": the run goes on\n"
            << run.output();
        for (const unsigned short port : {simulator_port, page_port}) {
            EXPECT_TRUE(XSession::wait_until(
                [&] { return qv::web::test::LoopbackClient::connect_error(port) == ECONNREFUSED; },
                5s, nullptr))
                << end << ": port " << port << " is still held";
        }
        std::istringstream browsers(qv::test::read_file(browser_pids));
        for (pid_t browser = 0; browsers >> browser;) {
            ::kill(browser, SIGKILL);
        }
        qv::test::write_file(browser_pids, "");
        EXPECT_TRUE(XSession::wait_until([&] { return tray_is_empty(); }, 5s, nullptr));
    }
}

// The icon folders in the runtime folder.
std::vector<std::filesystem::path> icon_folders(const std::filesystem::path& run) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(run)) {
        if (entry.path().filename().string().starts_with("MoskelDemo-icons-")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Ctrl-C on `scripts/run`: the terminal's SIGINT and a script's SIGTERM
// together, in either order, end the agent in order, its icon folder removed.
// The folder of one that was killed goes at the next start.
TEST_F(DesktopAgentTest, SignalsTogetherTakeTheIconsAlongAndAKilledRunsGoNextStart) {
    const std::filesystem::path run = environment_.folder() / "run";
    {
        AgentProcess killed;
        killed.wait_until_listening();
        ASSERT_TRUE(
            XSession::wait_until([&] { return icon_folders(run).size() == 1; }, 20s, nullptr));
        killed.signal(SIGKILL);
        killed.wait(5s);
    }
    const auto left = icon_folders(run);
    ASSERT_EQ(left.size(), 1u);
    for (const auto& [first, second] : {std::pair{SIGINT, SIGTERM}, std::pair{SIGTERM, SIGINT}}) {
        SCOPED_TRACE(first == SIGINT ? "SIGINT first" : "SIGTERM first");
        AgentProcess& agent = start();
        agent.wait_until_listening();
        icon();
        const auto folders = icon_folders(run);
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_NE(folders[0], left[0]);

        const auto stop = std::chrono::steady_clock::now();
        agent.signal(first);
        agent.signal(second);
        EXPECT_EQ(agent.exit_code(2s), 0) << agent.output();
        EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
        EXPECT_EQ(icon_folders(run), std::vector<std::filesystem::path>{});
        EXPECT_TRUE(XSession::wait_until([&] { return tray_is_empty(); }, 5s, nullptr));
    }
}

// Ctrl-C on `scripts/run --try`: the terminal's SIGINT reaches every process of
// the run, and the script's clean-up sends the agent SIGTERM at once. The agent
// still makes its orderly exit (its icon folder goes with it), and its output
// showed from its first line.
TEST_F(DesktopAgentTest, CtrlCOnTheTryRunEndsTheAgentInOrder) {
    const std::filesystem::path run_folder = environment_.folder() / "run";
    // A session of its own, as a terminal's foreground group: the script's
    // process id is the group's.
    PeerProcess run(
        {"setsid", std::string(TEVRIN_SOURCE_DIR) + "/tests/browser/try_agent.sh", TEVRIN_AGENT});
    std::string printed;
    ASSERT_TRUE(XSession::wait_until(
        [&] {
            printed = run.output();
            return printed.find("Ctrl-C stops") != std::string::npos;
        },
        60s, nullptr))
        << printed;
    static const std::regex first_line(
        R"((^|\n)MoskelDemo 1\.14\.1: local API on http://127\.0\.0\.1:\d+ and )");
    EXPECT_TRUE(std::regex_search(printed, first_line)) << printed;
    icon();
    ASSERT_EQ(icon_folders(run_folder).size(), 1u);

    ::kill(-run.pid(), SIGINT);
    EXPECT_TRUE(XSession::wait_until([&] { return has_ended(run.pid()); }, 5s, nullptr))
        << run.output();
    EXPECT_EQ(icon_folders(run_folder), std::vector<std::filesystem::path>{}) << run.output();
    EXPECT_TRUE(XSession::wait_until([&] { return tray_is_empty(); }, 5s, nullptr));
}

std::vector<std::string> DesktopAgentTest::end_session_while_a_question_waits(
    const std::function<void(AgentProcess&)>& end) {
    // The question would wait far longer than the test does.
    const qv::test::ScopedEnvironment limit("TEVRIN_USER_WAIT_SECONDS", "60");
    AgentProcess& agent = start();
    const auto listening = agent.wait_until_listening();
    icon();
    const std::filesystem::path run = environment_.folder() / "run";
    EXPECT_EQ(icon_folders(run).size(), 1u);
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    auto waiting = std::async(std::launch::async, [&] {
        return qv::test::run_peer({"curl", "-s", "-S", "--max-time", "30",
                                   "http://127.0.0.1:" + std::to_string(listening.plain_port) +
                                       "/api/2/task.json?api=" + simulator_.base_uri() +
                                       "&taskId=t-1"})
            .output;
    });
    if (!XSession::wait_for_window("Sign in to Example Bank", 30s)) {
        ADD_FAILURE() << "no question shown: " << agent.output();
        return {};
    }

    end(agent);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.exit_code(5s), 0) << agent.output();
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s);
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), R"({"statusCode":400})");
    EXPECT_TRUE(signs().empty());
    EXPECT_EQ(icon_folders(run), std::vector<std::filesystem::path>{});
    std::vector<std::string> why = environment_.log_lines_of(agent.pid());
    std::erase_if(why, [](const std::string& line) {
        return !line.ends_with(": the program ends") || line.find("Update check") != line.npos;
    });
    for (std::string& line : why) {
        line = line.substr(line.find("INFO    ") + 8);
    }
    return why;
}

TEST_F(DesktopAgentTest, TheDisplayGoingAwayEndsTheAgentInOrder) {
    EXPECT_EQ(end_session_while_a_question_waits([&](AgentProcess&) { session_.end_display(); }),
              std::vector<std::string>{"The display " + session_.display() +
                                       " went away: the program ends"});
}

TEST_F(DesktopAgentTest, TheSessionBusGoingAwayEndsTheAgentInOrder) {
    // The tray library still tells the bus that has gone of the icon's last
    // frame and of its going, and says that it cannot.
    tolerated_complaint_.emplace(
        R"(libayatana-appindicator-WARNING \*\*: .*: Unable to send signal for New\w+: )"
        R"(The connection is closed$)");
    EXPECT_EQ(end_session_while_a_question_waits([&](AgentProcess&) { session_.end_bus(); }),
              std::vector<std::string>{"The session bus went away: the program ends"});
}

// A closed terminal (SIGHUP), and a log-out that sends SIGTERM, then SIGHUP
// while the agent is ending: the first signal is the one request, and the
// agent ends in order by it. Two signals pending together are taken lowest
// number first, so either may be the one named then.
TEST_F(DesktopAgentTest, SighupAloneOrAfterSigtermEndsTheAgentInOrder) {
    const std::string hangup = "Signal SIGHUP received: the program ends";
    const std::string terminate = "Signal SIGTERM received: the program ends";
    const struct {
        std::vector<int> sent;
        std::chrono::milliseconds apart;
        std::vector<std::string> told;
    } cases[] = {
        {{SIGHUP}, 0ms, {hangup}},
        {{SIGTERM, SIGHUP}, 0ms, {terminate, hangup}},
        {{SIGTERM, SIGHUP}, 150ms, {terminate}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sent) + " " + std::to_string(c.apart.count()) +
                     " ms apart");
        EXPECT_THAT(end_session_while_a_question_waits([&](AgentProcess& agent) {
                        for (const int number : c.sent) {
                            agent.signal(number);
                            std::this_thread::sleep_for(c.apart);
                        }
                    }),
                    testing::ElementsAre(testing::AnyOfArray(c.told)));
    }
}

// A desktop start that finds the user's agent running without a display (as
// one started over ssh) says so where the person sees it, on standard error
// and in a notification: otherwise they would look for an icon that never
// shows. A second start beside an agent with its icon says only that one runs.
TEST_F(DesktopAgentTest, ADesktopStartThatFindsAHeadlessAgentSaysSo) {
    std::optional<qv::test::ScopedEnvironment> no_display;
    no_display.emplace("DISPLAY", std::nullopt);
    AgentProcess& headless = start();
    no_display.reset();
    EXPECT_EQ(headless.wait_until_listening().mode, "no display: running headless");

    AgentProcess& second = start();
    EXPECT_EQ(second.exit_code(20s), 0);
    const std::string told =
        "MoskelDemo runs already without a display, so it shows no tray "
        "icon: end it (process " +
        std::to_string(headless.pid()) + ") and start MoskelDemo again to have its icon";
    EXPECT_EQ(second.output(), "MoskelDemo already running, aborting..\n" + told + "\n");
    EXPECT_TRUE(XSession::wait_until(
        [&] { return session_.notifications().find(told) != std::string::npos; }, 10s, nullptr))
        << session_.notifications();

    headless.signal(SIGTERM);
    EXPECT_EQ(headless.exit_code(5s), 0) << headless.output();
    AgentProcess& with_icon = start();
    with_icon.wait_until_listening();
    AgentProcess& third = start();
    EXPECT_EQ(third.exit_code(20s), 0);
    EXPECT_EQ(third.output(), "MoskelDemo already running, aborting..\n");
}

// A start that fails on a desktop is told in a notification as well as on
// standard error: someone who started it from a menu or a link has no terminal.
// A store that cannot be read, and no free port (in a network of the test's
// own, where it can hold them all): both before the tray exists.
TEST_F(DesktopAgentTest, AStartThatFailsSaysWhyInANotification) {
    const std::filesystem::path data = environment_.folder() / "local/MoskelDemo";
    std::filesystem::create_directories(data);
    qv::test::write_file(data / "tevrin.db", std::string(4096, 'j'));
    AgentProcess& damaged = start();
    EXPECT_EQ(damaged.exit_code(10s), 1);
    const std::string told =
        "MoskelDemo cannot start: the store " + (data / "tevrin.db").string() + " is damaged";
    EXPECT_NE(damaged.output().find(told.substr(std::string("MoskelDemo ").size())),
              std::string::npos)
        << damaged.output();
    EXPECT_TRUE(XSession::wait_until(
        [&] { return session_.notifications().find(told) != std::string::npos; }, 10s, nullptr))
        << session_.notifications();
    std::this_thread::sleep_for(300ms);
    screenshot("agent-start-failed");
    std::filesystem::remove(data / "tevrin.db");

    if (!qv::test::enter_own_network_namespace()) {
        GTEST_SKIP() << "no network namespace can be made";
    }
    std::vector<int> taken;
    for (const std::uint16_t port : settings::ProductSetting().plain_server_ports()) {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        taken.push_back(descriptor);
    }
    AgentProcess& no_port = start();
    EXPECT_EQ(no_port.exit_code(20s), 1);
    EXPECT_NE(no_port.output().find("cannot start: no free port on 127.0.0.1 among 14056, 16056"),
              std::string::npos)
        << no_port.output();
    EXPECT_TRUE(XSession::wait_until(
        [&] {
            return session_.notifications().find("MoskelDemo cannot start: no free port") !=
                   std::string::npos;
        },
        10s, nullptr))
        << session_.notifications();
    for (const int descriptor : taken) {
        ::close(descriptor);
    }
}

// A notification daemon that takes the call and never answers does not hold
// the failed start: the bus would wait 25 s for it.
TEST_F(DesktopAgentTest, AStartThatFailsEndsInTimeWhenTheNotificationGoesUnanswered) {
    const std::filesystem::path data = environment_.folder() / "local/MoskelDemo";
    std::filesystem::create_directories(data);
    qv::test::write_file(data / "tevrin.db", std::string(4096, 'j'));
    ASSERT_EQ(::kill(session_.notification_daemon(), SIGSTOP), 0);
    const auto begin = std::chrono::steady_clock::now();
    AgentProcess& agent = start();
    EXPECT_EQ(agent.exit_code(20s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
    EXPECT_EQ(agent.output().rfind("moskeldemo: cannot start: the store ", 0), 0u)
        << agent.output();
    ::kill(session_.notification_daemon(), SIGCONT);
}

// The X server ends at some moment of the agent's start, as at a log-out
// right after a log-in: before the program looks at it, while GTK loads or
// opens it, once the tray is up. Whenever it is, the agent ends by itself,
// neither crashed nor left running without the session it was started for:
// in order (exit code 0, the one line of why in its log, no icon folder
// left), or, when the display never answered it, as a failed start with its
// one line.
TEST(DesktopAgentStart, TheDisplayEndingAtAnyMomentOfTheStartEndsTheAgent) {
    const struct {
        bool once_gtk_loads;  // else from the start
        std::chrono::milliseconds after;
    } moments[] = {
        {false, 0ms}, {false, 50ms}, {false, 150ms}, {false, 300ms}, {false, 600ms}, {true, 0ms},
        {true, 5ms},  {true, 15ms},  {true, 40ms},   {true, 100ms},  {false, 4s},
    };
    for (const auto& moment : moments) {
        SCOPED_TRACE(std::string(moment.once_gtk_loads ? "once GTK loads" : "from the start") +
                     ", after " + std::to_string(moment.after.count()) + " ms");
        XSession session({.window_manager = false, .tray = false, .notifications = false});
        AgentEnvironment environment(true);
        const qv::test::ScopedEnvironment no_g_debug("G_DEBUG", std::nullopt);
        AgentProcess agent;
        if (moment.once_gtk_loads) {
            ASSERT_TRUE(XSession::wait_until(
                [&] {
                    return qv::test::read_file("/proc/" + std::to_string(agent.pid()) + "/maps")
                                   .find("libgtk-3") != std::string::npos ||
                           agent.wait(0ms);
                },
                30s, nullptr));
        }
        std::this_thread::sleep_for(moment.after);
        session.end_display();

        const auto status = agent.wait(20s);
        ASSERT_TRUE(status) << "still running: " << agent.output();
        ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << ": " << agent.output();
        const std::string output = agent.output();
        std::vector<std::string> why = environment.log_lines_of(agent.pid());
        std::erase_if(why, [](const std::string& line) {
            return !line.ends_with(": the program ends") ||
                   line.find("Update check") != std::string::npos;
        });
        if (WEXITSTATUS(*status) == 0) {
            ASSERT_EQ(why.size(), 1u) << environment.log();
            EXPECT_TRUE(why[0].ends_with("The display " + session.display() +
                                         " went away: the program ends"))
                << why[0];
        } else {
            EXPECT_EQ(WEXITSTATUS(*status), 1) << output;
            EXPECT_EQ(output, "moskeldemo: cannot start: the display " + session.display() +
                                  " (DISPLAY) does not answer; without DISPLAY the agent runs "
                                  "without a tray icon\n");
        }
        EXPECT_EQ(icon_folders(environment.folder() / "run"), std::vector<std::filesystem::path>{});
        EXPECT_EQ(qv::test::glib_complaints(output), std::vector<std::string>{});
    }
}

// Whether GTK complains at a start depends on how the tray's embedding of the
// icon falls in with GTK's own steps; without a window manager the tray embeds
// at once, and an icon made twice drew a Gdk-CRITICAL at most starts. A few
// starts there, each until its icon is in the tray, draw none.
TEST(DesktopAgentStart, NoStartDrawsAComplaintFromGtk) {
    XSession::Options options;
    options.window_manager = false;
    XSession session(options);
    AgentEnvironment environment(true);
    qv::test::ScopedEnvironment no_g_debug("G_DEBUG", std::nullopt);
    for (int start = 0; start < 4; ++start) {
        AgentProcess agent;
        agent.wait_until_listening();
        EXPECT_TRUE(XSession::wait_until(
            [] {
                const auto tray = XSession::tray_window();
                return tray && XSession::geometry(*tray).width >= 20;
            },
            20s, nullptr));
        std::this_thread::sleep_for(300ms);
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.exit_code(5s), 0);
        EXPECT_EQ(qv::test::glib_complaints(agent.output()), std::vector<std::string>{})
            << "start " << start;
        EXPECT_TRUE(XSession::wait_until(
            [] {
                const auto tray = XSession::tray_window();
                return !tray || XSession::geometry(*tray).width < 20;
            },
            5s, nullptr));
    }
}

}  // namespace
