// The update of the program itself, with real processes: the built program is
// installed in a folder of the test's and finds its next version (the same
// program built at 1.14.2) or another published program on a download server
// on loopback. The local API must answer whatever the publication does.
#include "agent_process.hpp"

#include "core/exception.hpp"
#include "main/entry.hpp"
#include "platform/system/named_mutex.hpp"
#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/process_log.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "support/wayland_session.hpp"
#include "support/x_session.hpp"
#include "update/download_server.hpp"
#include "update/handover.hpp"
#include "update/working_folder.hpp"
#include "web/server/loopback_client.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::update::test::DownloadServer;
using testing::HasSubstr;
using testing::Not;
using tevrin::test::AgentEnvironment;
using tevrin::test::AgentProcess;
using Clock = std::chrono::steady_clock;

bool answers(unsigned short port) {
    try {
        qv::web::test::LoopbackClient client(port);
        client.send("GET /api/1/status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return client.read_body() == R"({"statusCode":200})";
    } catch (const std::exception&) {
        return false;
    }
}

// The ports of the local API that the programs sharing `agent`'s output printed,
// in order (an update's processes write where the first one does).
std::vector<unsigned short> printed_ports(const AgentProcess& agent) {
    static const std::regex printed(R"(local API on http://127\.0\.0\.1:(\d+) )");
    const std::string output = agent.output();
    std::vector<unsigned short> ports;
    for (auto found = std::sregex_iterator(output.begin(), output.end(), printed);
         found != std::sregex_iterator(); ++found) {
        ports.push_back(static_cast<unsigned short>(std::stoi((*found)[1])));
    }
    return ports;
}

// The port of the local API that the first program of an update to answer
// printed in `agent`'s output, waited for up to `limit`. At start-up the
// program may hand over to its update and end, and the one that answers is
// then its successor, or the previous program started again.
unsigned short wait_for_local_api(const AgentProcess& agent, std::chrono::milliseconds limit) {
    std::vector<unsigned short> ports;
    qv::test::eventually([&] { return !(ports = printed_ports(agent)).empty(); }, limit, 20ms);
    if (ports.empty()) {
        throw std::runtime_error("no program of the update printed its local API within " +
                                 std::to_string(limit.count()) +
                                 " ms; they printed: " + agent.output());
    }
    return ports.front();
}

// Gone, and collected when it was ours to collect (orphans come to this process).
bool ended(pid_t pid) {
    const pid_t collected = ::waitpid(pid, nullptr, WNOHANG);
    return collected == pid || (collected < 0 && ::kill(pid, 0) != 0);
}

// The program installed in a scratch folder with its private data, its update
// locations on one download server, and the next version made faulty by
// TEVRIN_TEST_FAULT (peers/fault_after_start.cpp).
class Installation {
public:
    // `display`: the programs run on the test's X session, else headless.
    Installation(DownloadServer::Behaviour behaviour, const std::string& fault = "",
                 bool display = false)
        : environment_(display),
          server_(behaviour),
          locations_("TEVRIN_UPDATE_LOCATIONS", server_.location() + " " + server_.location()),
          trust_("SSL_CERT_FILE", qv::update::test::kTrustedIssuer),
          cache_("XDG_CACHE_HOME", (environment_.folder().path() / "cache").string()),
          preload_("LD_PRELOAD", FAULT_LIBRARY),
          // The sanitizer's runtime then comes second among the libraries.
          asan_("ASAN_OPTIONS", asan_options()),
          faulty_("TEVRIN_TEST_FAULTY_PROGRAM", NEXT_AGENT),
          fault_("TEVRIN_TEST_FAULT", fault) {
        fs::create_directories(installed_.parent_path());
        fs::copy_file(TEVRIN_AGENT, installed_);
        server_.publish_version("1.14.2");
    }

    ~Installation() {
        // Whatever of the update still runs after a failed test goes: only
        // this process's own children (orphans come to it), since the id of
        // one gone may belong to another process by now. Each pass may orphan
        // the next.
        for (int pass = 0; pass < 3; ++pass) {
            for (const qv::test::LogLine& line : lines()) {
                if (::waitpid(line.pid, nullptr, WNOHANG) == 0) {
                    ::kill(line.pid, SIGKILL);
                    ::waitpid(line.pid, nullptr, 0);
                }
            }
        }
    }

    void publish(const fs::path& archive) const { server_.publish_archive("1.14.2", archive); }
    // A published archive whose program is the shell script `script`.
    void publish_script(const std::string& script) const {
        const fs::path program = environment_.folder().path() / "published";
        qv::test::write_file(program, script);
        fs::permissions(program, fs::perms::owner_all);
        const fs::path archive = environment_.folder().path() / "published.zip";
        qv::update::test::make_archive(archive, "executable", "moskeldemo", program.string());
        publish(archive);
    }

    AgentProcess start() const { return AgentProcess({}, installed_.string()); }

    std::vector<qv::test::LogLine> lines() const {
        return qv::test::read_log(environment_.folder().path() / "local/MoskelDemo/moskeldemo.log");
    }
    std::optional<pid_t> process_of(const std::string& prefix) const {
        return qv::test::process_of(lines(), prefix);
    }
    std::vector<std::string> lines_of(pid_t pid) const {
        return qv::test::messages_of(lines(), pid);
    }
    std::string log() const { return environment_.log(); }

    int archive_downloads() const {
        const std::vector<std::string> requests = server_.requests();
        return static_cast<int>(std::count(requests.begin(), requests.end(),
                                           "/moskel/windows/1.14.2/MoskelDemoUpdate.zip"));
    }

    const fs::path& installed() const { return installed_; }
    // What the next version's name on trial, beside the installed one, begins with.
    std::string candidate_prefix() const {
        return (installed_.parent_path() / ".moskeldemo.update-").string();
    }
    // The names in the installation's folder but the update's lock files.
    std::vector<std::string> installed_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(installed_.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name != ".moskeldemo.trial-lock" && name != ".moskeldemo.trial-watch") {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path working_program() const {
        return environment_.folder().path() / "cache" / qv::update::kWorkingFolderName /
               "moskeldemo";
    }
    const qv::test::ScratchDirectory& folder() const { return environment_.folder(); }

private:
    static std::string asan_options() {
        const char* present = std::getenv("ASAN_OPTIONS");
        return std::string(present != nullptr ? present : "") +
               (present != nullptr && present[0] != '\0' ? ":" : "") + "verify_asan_link_order=0";
    }

    AgentEnvironment environment_;
    const fs::path installed_ = environment_.folder().path() / "install" / "moskeldemo";
    DownloadServer server_;
    qv::test::ScopedEnvironment locations_;
    qv::test::ScopedEnvironment trust_;
    qv::test::ScopedEnvironment cache_;
    qv::test::ScopedEnvironment preload_;
    qv::test::ScopedEnvironment asan_;
    qv::test::ScopedEnvironment faulty_;
    qv::test::ScopedEnvironment fault_;
};

// The next start runs the previous program, leaves the version that failed
// (no second download), and answers.
void expect_next_start_leaves_the_failed_version(const Installation& installation,
                                                 int downloads = 1) {
    AgentProcess next = installation.start();
    const unsigned short port = next.wait_until_listening(3s).plain_port;
    EXPECT_TRUE(qv::test::eventually(
        [&] {
            for (const std::string& text : installation.lines_of(next.pid())) {
                if (text == "Update 1.14.2.0 not tried again: its hand-over did not take") {
                    return true;
                }
            }
            return false;
        },
        10s))
        << installation.log();
    EXPECT_TRUE(answers(port));
    EXPECT_EQ(installation.archive_downloads(), downloads);
    next.signal(SIGTERM);
    EXPECT_EQ(next.exit_code(5s), 0);
}

class AgentUpdate : public testing::Test {
protected:
    // The processes of an update lose their parents on the way; they come to
    // this process, which collects them.
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

// The processes of the next version: stage two and its run on trial, in that
// order, as far as they have logged.
struct NextVersion {
    std::optional<pid_t> stage_two;
    std::optional<pid_t> run;
};

// The last stage two, and the first program of the next version that was not
// one: on a loaded machine the update may be put off once at start-up and
// handed over again once the program runs.
NextVersion next_version(const Installation& installation) {
    NextVersion next;
    const std::vector<qv::test::LogLine> lines = installation.lines();
    std::set<pid_t> stage_twos;
    for (const qv::test::LogLine& line : lines) {
        if (line.message.starts_with("Update stage one, argument: ")) {
            stage_twos.insert(line.pid);
            next.stage_two = line.pid;
        }
    }
    for (const qv::test::LogLine& line : lines) {
        if (line.message == "Version: 1.14.2" && !stage_twos.contains(line.pid)) {
            next.run = line.pid;
            break;
        }
    }
    return next;
}

// The next version fails before its local API answers, or takes over (its API
// answers) and then fails while on trial (it crashes, ends with an error, or
// hangs): it goes, the installed program, never replaced, is started and answers, the
// failed version never says it is complete, and it is neither fetched nor
// handed over again, whether the check that finds it ends within the start or
// outlives it.
TEST_F(AgentUpdate, ANextVersionThatFailsOnTrialGivesThePreviousProgramBack) {
    const struct {
        const char* what;
        const char* fault;
        const char* why;
        int programs_that_answered;  // the first, the next version, the first again
    } cases[] = {
        {"ended by SIGSEGV 1 s after its start", "segv:1000",
         "ended on trial: it was ended by signal SEGV", 3},
        {"ending with exit code 3 10 s after its start", "exit3:10000",
         "ended on trial: it ended with exit code 3", 3},
        // It holds the lock, then ends: it never answered, so it never took over.
        {"whose ports cannot be bound", "ports:0", "did not take over: it ended with exit code ",
         2},
        // Stopped, it stays alive, and only its silence tells.
        {"hanging 6 s after its start", "stop:6000", "hangs: its local API on port ", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The control file answers after the start-up check's limit: the check
        // that finds the update outlives the start.
        const Installation installation(DownloadServer::Behaviour::slow_control_file, c.fault);
        installation.publish(NEXT_AGENT_ARCHIVE);

        AgentProcess first = installation.start();
        first.wait_until_listening(3s);
        EXPECT_EQ(first.exit_code(60s), 0) << installation.log();
        ASSERT_TRUE(qv::test::eventually(
            [&] { return installation.process_of("Update failed: ").has_value(); }, 90s, 50ms))
            << installation.log();
        EXPECT_THAT(installation.log(),
                    HasSubstr("Update failed, the new program goes: The new program " +
                              installation.candidate_prefix()));
        EXPECT_THAT(installation.log(), HasSubstr(c.why));

        // The next version was installed and ran on trial; it never said the
        // update was complete.
        const NextVersion next = next_version(installation);
        ASSERT_TRUE(next.stage_two && next.run) << installation.log();
        EXPECT_THAT(installation.lines_of(*next.run), Not(testing::Contains("Update complete.")));
        // The previous program is back, runs and answers (on the same port,
        // unless another agent of the machine took it meanwhile).
        const pid_t restored = *installation.process_of("Update failed: ");
        EXPECT_THAT(installation.lines_of(restored), testing::Contains("Version: 1.14.1"));
        EXPECT_TRUE(qv::test::eventually(
            [&] {
                const auto ports = printed_ports(first);
                return static_cast<int>(ports.size()) == c.programs_that_answered &&
                       answers(ports.back());
            },
            10s))
            << first.output();
        EXPECT_TRUE(qv::test::same_contents(installation.installed(), TEVRIN_AGENT));
        EXPECT_THAT(installation.installed_files(), testing::ElementsAre("moskeldemo"));

        // The next start runs it again and leaves the failed version.
        ::kill(restored, SIGTERM);
        ASSERT_TRUE(qv::test::eventually([&] { return ended(restored); }, 5s));
        expect_next_start_leaves_the_failed_version(installation);
    }
}

// Whatever the published program does, the local API answers within 6 s of the
// start: one that never takes over as stage two is given up within its limit
// (at start-up the start-up's, else 10 s) and not handed over again at once; the
// next version that takes over as stage two and then hangs before it answers
// makes way for the previous program, which answers again.
TEST_F(AgentUpdate, WhateverThePublishedProgramDoesTheLocalApiAnswersWithinSixSeconds) {
    const struct {
        const char* what;
        DownloadServer::Behaviour hosts;
        std::string program;  // a script; empty for the next version, hanging
        std::string why;
        std::chrono::seconds given_up_within;
    } cases[] = {
        {"silent, found at start-up", DownloadServer::Behaviour::serve, "exec sleep 60",
         "it did not take over within ", 3s},
        {"ending at once, found at start-up", DownloadServer::Behaviour::serve, "exit 0",
         "it ended with exit code 0", 3s},
        {"silent, found after the start", DownloadServer::Behaviour::slow_control_file,
         "exec sleep 60", "it did not take over within 10000 ms", 20s},
        {"the next version, hanging before it answers", DownloadServer::Behaviour::serve, "",
         "it did not take over within ", 30s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Installation installation(c.hosts, c.program.empty() ? "hang:60000" : "");
        if (c.program.empty()) {
            installation.publish(NEXT_AGENT_ARCHIVE);
        } else {
            installation.publish_script("#!/bin/sh\n" + c.program + "\n");
        }

        const auto started = Clock::now();
        AgentProcess agent = installation.start();
        const unsigned short port = wait_for_local_api(agent, 6s);
        EXPECT_TRUE(answers(port));
        EXPECT_LT(Clock::now() - started, 6s);

        const std::string given_up =
            "The new program " + (c.program.empty() ? installation.candidate_prefix()
                                                    : installation.working_program().string());
        EXPECT_TRUE(qv::test::eventually(
            [&] {
                const std::string log = installation.log();
                const std::size_t at = log.find(given_up);
                return at != std::string::npos &&
                       log.find(" did not take over: " + c.why, at) != std::string::npos;
            },
            c.given_up_within -
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started)))
            << installation.log();
        // An update found too late to be handed over, or installed, within the
        // start is fetched again once the program runs.
        const int put_off =
            installation.log().find(" put off: too late to ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(installation.archive_downloads(), 1 + put_off) << installation.log();
        if (c.program.empty()) {
            // The installed program was started again and answers.
            ASSERT_TRUE(qv::test::eventually(
                [&] { return installation.process_of("Update failed: ").has_value(); }, 10s))
                << installation.log();
            const pid_t restored = *installation.process_of("Update failed: ");
            EXPECT_TRUE(qv::test::same_contents(installation.installed(), TEVRIN_AGENT));
            EXPECT_TRUE(qv::test::eventually(
                [&] {
                    const auto ports = printed_ports(agent);
                    return !ports.empty() && answers(ports.back());
                },
                10s))
                << installation.log();
            ::kill(restored, SIGTERM);
            ASSERT_TRUE(qv::test::eventually([&] { return ended(restored); }, 5s));
            expect_next_start_leaves_the_failed_version(installation, 1 + put_off);
            continue;
        }
        EXPECT_TRUE(qv::test::same_contents(installation.installed(), TEVRIN_AGENT));
        // No other download or hand-over comes after it.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(installation.archive_downloads(), 1 + put_off) << installation.log();
        EXPECT_TRUE(answers(port));
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.exit_code(5s), 0);
    }
}

// A slow start is no failure: a next version that needs more than 3 s from its
// own start to answer is installed and stays. It serves its trial, which
// passes, and only then says the update is complete.
TEST_F(AgentUpdate, ASlowGoodVersionIsInstalledAndStays) {
    const Installation installation(DownloadServer::Behaviour::serve, "hang:3000");
    installation.publish(NEXT_AGENT_ARCHIVE);

    AgentProcess first = installation.start();
    wait_for_local_api(first, 6s);
    // The next version answers once its trial began, and its trial passes
    // after the trial's 60 s.
    ASSERT_TRUE(qv::test::eventually(
        [&] {
            const NextVersion next = next_version(installation);
            if (!next.run) {
                return false;
            }
            const std::vector<std::string> said = installation.lines_of(*next.run);
            return std::find(said.begin(), said.end(), "Update complete.") != said.end();
        },
        120s, 200ms))
        << installation.log();
    const NextVersion next = next_version(installation);
    const std::vector<std::string> watched = installation.lines_of(*next.stage_two);
    EXPECT_THAT(
        watched,
        testing::Contains(testing::AllOf(
            HasSubstr("The update to 1.14.2 passed its trial: " + installation.candidate_prefix()),
            HasSubstr(" served its trial"))));
    EXPECT_THAT(installation.log(), Not(HasSubstr("put back")));
    EXPECT_TRUE(qv::test::same_contents(installation.installed(), NEXT_AGENT));
    EXPECT_THAT(installation.installed_files(), testing::ElementsAre("moskeldemo"));
    const auto ports = printed_ports(first);
    ASSERT_FALSE(ports.empty());
    EXPECT_TRUE(answers(ports.back()));
    ::kill(*next.run, SIGTERM);
    ASSERT_TRUE(qv::test::eventually([&] { return ended(*next.run); }, 5s));
}

// The trial judges the program, not the session, and only a served window
// passes it: ended in order on trial (the user's exit, a log-out's SIGTERM or
// SIGHUP) the new version is left on trial with no try used, nothing started;
// killed outright it is left on trial too, and the user, whose session goes on,
// has the installed program again at once, which says nothing of a failure.
// The next start carries it on.
TEST_F(AgentUpdate, NoEarlyEndOnTrialDecidesItAndAKillLeavesTheUserAnAgent) {
    const struct {
        const char* what;
        int signal;
        bool restarted;
    } cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGKILL", SIGKILL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Installation installation(DownloadServer::Behaviour::slow_control_file);
        installation.publish(NEXT_AGENT_ARCHIVE);
        AgentProcess first = installation.start();
        first.wait_until_listening(6s);
        // Once the next version answers, it is ended.
        ASSERT_TRUE(qv::test::eventually(
            [&] { return printed_ports(first).size() == 2 && answers(printed_ports(first)[1]); },
            60s, 100ms))
            << installation.log();
        const NextVersion next = next_version(installation);
        ASSERT_TRUE(next.run) << installation.log();
        ::kill(*next.run, c.signal);
        ASSERT_TRUE(qv::test::eventually(
            [&] {
                return installation.log().find("The trial of 1.14.2 stays open: ") !=
                       std::string::npos;
            },
            10s, 50ms))
            << installation.log();
        ASSERT_TRUE(qv::test::eventually([&] { return ended(*next.stage_two); }, 10s));
        EXPECT_TRUE(qv::test::same_contents(installation.installed(), TEVRIN_AGENT));
        EXPECT_THAT(installation.log(), Not(HasSubstr("passed its trial")));
        EXPECT_THAT(installation.log(), Not(HasSubstr("the new program goes")));
        // The user's own end leaves them nothing; a kill, an agent within 10 s.
        if (c.restarted) {
            EXPECT_TRUE(qv::test::eventually(
                [&] {
                    const auto ports = printed_ports(first);
                    return ports.size() == 3 && answers(ports.back());
                },
                10s, 50ms))
                << first.output();
            std::optional<pid_t> restored;
            for (const qv::test::LogLine& line : installation.lines()) {
                if (line.message == "Version: 1.14.1" && line.pid != first.pid()) {
                    restored = line.pid;
                }
            }
            ASSERT_TRUE(restored) << installation.log();
            EXPECT_THAT(installation.log(), Not(HasSubstr("Update failed")));
            ::kill(*restored, SIGTERM);
            ASSERT_TRUE(qv::test::eventually([&] { return ended(*restored); }, 5s));
        } else {
            EXPECT_EQ(printed_ports(first).size(), 2U) << first.output();
        }

        // The next start, the installed program, watches the version on trial again.
        AgentProcess watcher = installation.start();
        ASSERT_TRUE(qv::test::eventually(
            [&] {
                const auto ports = printed_ports(watcher);
                return !ports.empty() && answers(ports.back());
            },
            10s, 50ms))
            << installation.log();
        EXPECT_THAT(installation.lines_of(watcher.pid()), testing::Contains("Version: 1.14.1"));
        EXPECT_THAT(installation.lines_of(watcher.pid()),
                    testing::Contains("The trial of 1.14.2 is carried on, nobody watching it "
                                      "(1 more)"));
        // Ctrl-C on that start ends its run too, and the trial stays open.
        watcher.signal(SIGINT);
        EXPECT_EQ(watcher.exit_code(10s), 0) << installation.log();
        for (const qv::test::LogLine& line : installation.lines()) {
            if (line.message == "Version: 1.14.2") {
                EXPECT_TRUE(qv::test::eventually([&] { return ended(line.pid); }, 5s)) << line.pid;
            }
        }
        EXPECT_TRUE(qv::test::same_contents(installation.installed(), TEVRIN_AGENT));
        EXPECT_THAT(installation.installed_files(), testing::Contains(".moskeldemo.trial"));
    }
}

// A log-out while the next version is on trial takes the session's display,
// and the program ends with it (on Wayland GTK ends it with exit code 1): the
// session ended, the version did not fail. The trial stays open for the next
// session, and nothing is started for a user who has gone.
TEST_F(AgentUpdate, ALogOutDuringTheTrialSaysNothingAgainstTheVersion) {
    for (const bool wayland : {false, true}) {
        SCOPED_TRACE(wayland ? "Wayland" : "X");
        if (wayland && !qv::test::WaylandSession::available()) {
            GTEST_SKIP() << "no weston here to stand in for a Wayland session";
        }
        std::optional<qv::test::XSession> x;
        if (!wayland) {
            x.emplace(qv::test::XSession::Options{.window_manager = false, .notifications = false});
        }
        const Installation installation(DownloadServer::Behaviour::slow_control_file, "", !wayland);
        std::optional<qv::test::WaylandSession> compositor;
        if (wayland) {
            compositor.emplace();
        }
        installation.publish(NEXT_AGENT_ARCHIVE);
        AgentProcess first = installation.start();
        first.wait_until_listening(6s);
        ASSERT_TRUE(qv::test::eventually(
            [&] { return printed_ports(first).size() == 2 && answers(printed_ports(first)[1]); },
            60s, 100ms))
            << installation.log();
        const NextVersion next = next_version(installation);
        ASSERT_TRUE(next.run) << installation.log();

        if (wayland) {
            compositor->end();
        } else {
            x->end_display();
        }
        ASSERT_TRUE(qv::test::eventually(
            [&] {
                return installation.log().find("The trial of 1.14.2 stays open: ") !=
                       std::string::npos;
            },
            10s, 50ms))
            << installation.log();
        ASSERT_TRUE(
            qv::test::eventually([&] { return ended(*next.run) && ended(*next.stage_two); }, 10s));
        EXPECT_TRUE(qv::test::same_contents(installation.installed(), TEVRIN_AGENT));
        EXPECT_THAT(installation.installed_files(), testing::Contains(".moskeldemo.trial"));
        EXPECT_EQ(printed_ports(first).size(), 2U) << first.output();
        EXPECT_THAT(installation.log(), Not(HasSubstr("Update failed")));
    }
}

// SIGTERM while the check that outlived the start waits for a published program
// to take over: the program ends within 2 s, the hand-over with it (the
// published program is ended), the installed file is the one it was, and the
// next start answers.
TEST_F(AgentUpdate, AnExitDuringAHandOverEndsItAtOnce) {
    const Installation installation(DownloadServer::Behaviour::slow_control_file);
    const fs::path started_marker = installation.folder().path() / "published-runs";
    installation.publish_script("#!/bin/sh\necho $$ > " + started_marker.string() +
                                "\nexec sleep 60\n");
    AgentProcess agent = installation.start();
    agent.wait_until_listening(3s);
    ASSERT_TRUE(
        qv::test::eventually([&] { return !qv::test::read_file(started_marker).empty(); }, 15s))
        << installation.log();
    const pid_t published = std::stoi(qv::test::read_file(started_marker));

    const auto asked = Clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.exit_code(2s), 0) << installation.log();
    EXPECT_LT(Clock::now() - asked, 2s);
    EXPECT_TRUE(ended(published));
    EXPECT_TRUE(qv::test::same_contents(installation.installed(), TEVRIN_AGENT));
    EXPECT_FALSE(fs::exists(installation.working_program()));

    AgentProcess next = installation.start();
    EXPECT_TRUE(answers(next.wait_until_listening(3s).plain_port));
    next.signal(SIGTERM);
    EXPECT_EQ(next.exit_code(5s), 0);
}

// A process of an update tells its starter that it has taken over only once it
// holds the single-instance lock: one that cannot take it ends without a word,
// and its starter runs on.
TEST(AgentHandover, TheProgramTellsItsStarterOnlyOnceItHoldsTheLock) {
    const std::string stage_one =
        R"({"callingExecutable":"/nonexistent/moskeldemo","callingProcessId":1})";
    {
        AgentEnvironment environment;
        const fs::path data = environment.folder().path() / "local/MoskelDemo";
        fs::create_directories(data);
        fs::create_symlink(environment.folder().path() / "elsewhere",
                           data / tevrin::running_mutex_name());
        try {
            qv::update::HandOver(TEVRIN_AGENT, {"--update-stage-one-json", stage_one}, 10s);
            ADD_FAILURE() << "it took over without the lock";
        } catch (const qv::InvokeProcessException&) {
            EXPECT_THAT(qv::describe_current_exception(), HasSubstr("it ended with exit code 1"));
        }
    }

    // With the lock to be had, it holds it by the time its starter hears from
    // it; asked to end, it ends.
    AgentEnvironment environment;
    qv::update::Successor successor =
        qv::update::HandOver(TEVRIN_AGENT, {"--update-stage-one-json", stage_one}, 10s);
    const pid_t stage_two = successor.pid();
    // Waiting for the program that started it (this one) to end.
    ASSERT_TRUE(qv::test::eventually(
        [&] {
            return environment.log().find("Program running: /nonexistent/moskeldemo") !=
                   std::string::npos;
        },
        10s))
        << environment.log();
    {
        const qv::platform::NamedMutex probe(tevrin::running_mutex_name(),
                                             environment.folder().path() / "local/MoskelDemo");
        EXPECT_TRUE(probe.already_existed());
    }
    ::kill(stage_two, SIGTERM);
    EXPECT_EQ(successor.watch(5s, {}), std::nullopt);
    EXPECT_NE(::kill(stage_two, 0), 0);
}

// Descriptor 3 with the hand-over's variable, but no hand-over behind it: a
// plain start runs as any other.
TEST(AgentHandover, ADescriptorThreeThatIsNoHandOverChannelIsLeftAlone) {
    struct Ends {
        int mine = -1;
        int theirs = -1;
    };
    const struct {
        const char* what;
        int domain;
        int type;
    } cases[] = {
        {"a pipe", 0, 0},
        {"a local datagram socket", AF_UNIX, SOCK_DGRAM},
        {"a TCP socket", AF_INET, SOCK_STREAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgentEnvironment environment;
        const qv::test::ScopedEnvironment variable("TEVRIN_HANDOVER_FD", "3");
        Ends ends;
        int pair[2] = {-1, -1};
        if (c.domain == 0) {
            ASSERT_EQ(::pipe2(pair, O_CLOEXEC), 0);
            ends = {pair[0], pair[1]};
        } else if (c.domain == AF_UNIX) {
            ASSERT_EQ(::socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, pair), 0);
            ends = {pair[0], pair[1]};
        } else {
            ends.theirs = ::socket(c.domain, c.type | SOCK_CLOEXEC, 0);
            ASSERT_GE(ends.theirs, 0);
        }
        AgentProcess agent({}, TEVRIN_AGENT, ends.theirs);
        const auto listening = agent.wait_until_listening(5s);
        EXPECT_TRUE(answers(listening.plain_port));
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.exit_code(5s), 0);
        for (const int end : {ends.mine, ends.theirs}) {
            if (end >= 0) {
                ::close(end);
            }
        }
    }
}

}  // namespace
