// The whole hand-over with real processes: the test agent at 1.14.1 is
// installed in a folder of the test's, finds 1.14.2 on a download server on
// loopback, and the three processes replace it, or refuse to, while the test
// reads their shared log and looks at the files they leave.
#include "platform/system/unique_fd.hpp"
#include "support/eventually.hpp"
#include "support/fake_display.hpp"
#include "support/file_contents.hpp"
#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/process_log.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "support/tcp_sockets.hpp"
#include "update/download_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using test::DownloadServer;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using Clock = std::chrono::steady_clock;

using qv::test::LogLine;

pid_t parent_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("PPid:", 0) == 0) {
            return static_cast<pid_t>(std::stol(line.substr(5)));
        }
    }
    return 0;
}

bool descends_from_this_process(pid_t pid) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        pid = parent_of(pid);
        if (pid == ::getpid()) {
            return true;
        }
    }
    return false;
}

// The processes started by this test (directly or not: it reaps orphans) that
// hold a socket listening on `port`. Other tests running beside this one may
// well listen on a neighbouring port; only our own processes count.
std::set<pid_t> our_processes_listening_on(unsigned short port) {
    std::set<std::string> inodes;
    for (const qv::test::TcpSocket& socket : qv::test::tcp_sockets()) {
        if (socket.local_port == port && socket.state == "0A") {
            inodes.insert(socket.inode);
        }
    }
    std::set<pid_t> holders;
    if (inodes.empty()) {
        return holders;
    }
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(name));
        const std::set<std::string> held = qv::test::socket_inodes_of(pid);
        const bool listens = std::any_of(held.begin(), held.end(), [&](const std::string& inode) {
            return inodes.count(inode) != 0;
        });
        if (listens && descends_from_this_process(pid)) {
            holders.insert(pid);
        }
    }
    return holders;
}

class HandoverTest : public testing::Test {
protected:
    void SetUp() override {
        // Stage two and the updated program lose their parents on the way;
        // they come to this process, which can then wait for them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fs::create_directories(home_);
        fs::create_directories(install_);
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        fs::copy_file(UPDATE_AGENT_OLD, installed_);
    }

    void TearDown() override {
        // Whatever still runs after a failed test goes, and every process of
        // the hand-over is collected.
        // Only a process that is still a child of this one is ended: the id of
        // one already collected may belong to another process by now.
        for (const pid_t pid : processes()) {
            if (pid != old_pid_ && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        old_.reset();
    }

    // Runs the installed agent with these download locations until `exits`
    // of its processes have logged their end.
    void run_agent(const std::string& default_location, const std::string& fallback_location,
                   int exits, const std::string& check = "startup") {
        run(default_location, fallback_location, exits, check, {installed_.string()});
    }

    // Starts `command` in the agent's environment as the first process, and
    // runs while_running_ while that environment holds.
    void start(const std::string& default_location, const std::string& fallback_location,
               const std::string& check, const std::vector<std::string>& command) {
        using qv::test::ScopedEnvironment;
        const ScopedEnvironment trust("SSL_CERT_FILE", trusted_issuer_);
        const ScopedEnvironment cache("XDG_CACHE_HOME", cache_.string());
        const ScopedEnvironment home("TEVRIN_TEST_AGENT_HOME", home_.string());
        const ScopedEnvironment primary("TEVRIN_TEST_UPDATE_DEFAULT", default_location);
        const ScopedEnvironment fallback("TEVRIN_TEST_UPDATE_FALLBACK", fallback_location);
        const ScopedEnvironment port("TEVRIN_TEST_AGENT_PORT", std::to_string(port_));
        const ScopedEnvironment mode("TEVRIN_TEST_AGENT_CHECK", check);
        const ScopedEnvironment runtime("XDG_RUNTIME_DIR", runtime_.string());
        std::vector<std::unique_ptr<ScopedEnvironment>> extras;
        for (const auto& [name, value] : environment_) {
            extras.push_back(std::make_unique<ScopedEnvironment>(name, value));
        }
        old_ = std::make_unique<qv::test::PeerProcess>(command);
        old_pid_ = old_->pid();
        first_ended_at_.reset();
        if (while_running_) {
            while_running_();
        }
    }

    // Runs `command` in the agent's environment until `exits` of the
    // processes it leads to have logged their end.
    void run(const std::string& default_location, const std::string& fallback_location, int exits,
             const std::string& check, const std::vector<std::string>& command) {
        start(default_location, fallback_location, check, command);
        exits += extra_exits_;
        qv::test::eventually([&] { return count("Exiting") >= exits || ended_alone(); },
                             std::chrono::seconds(120), std::chrono::milliseconds(50));
        ASSERT_EQ(count("Exiting"), exits) << log_text();
        // Each has ended: collected here, or by its own parent (stage two
        // collects the updated program it watched).
        for (const pid_t pid : processes()) {
            if (pid == old_pid_) {
                continue;
            }
            // One that is not a child of this test is gone once its own
            // parent collected it: until then it is still there, a zombie.
            const bool ended = qv::test::eventually(
                [&] {
                    const pid_t collected = ::waitpid(pid, nullptr, WNOHANG);
                    return collected == pid ||
                           (collected < 0 && errno == ECHILD && ::kill(pid, 0) != 0);
                },
                std::chrono::seconds(10), std::chrono::milliseconds(10));
            if (!ended) {
                ADD_FAILURE() << "process " << pid << " did not end within 10 s:\n" << log_text();
                if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        }
        output_ = old_->output();
        old_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(count("Exiting"), exits) << "a process too many:\n" << log_text();
    }

    // The first process ended some seconds ago and no other has logged a
    // line: nothing more will come. (One it started may log its first line
    // only after the first has ended.)
    bool ended_alone() {
        siginfo_t ended{};
        if (!first_ended_at_ &&
            ::waitid(P_PID, static_cast<id_t>(old_pid_), &ended, WEXITED | WNOHANG | WNOWAIT) ==
                0 &&
            ended.si_pid == old_pid_) {
            first_ended_at_ = Clock::now();
        }
        return first_ended_at_ && Clock::now() - *first_ended_at_ > std::chrono::seconds(5) &&
               processes() == std::set<pid_t>{old_pid_};
    }

    // Every process that logged has ended; those that became children of this
    // one are collected.
    bool all_ended() {
        bool ended = true;
        for (const pid_t pid : processes()) {
            siginfo_t info{};
            if (pid == old_pid_) {
                // Collected by its owner, old_.
                ended = ended &&
                        ::waitid(P_PID, static_cast<id_t>(pid), &info,
                                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == pid;
                continue;
            }
            const pid_t collected = ::waitpid(pid, nullptr, WNOHANG);
            if (collected == 0 || (collected < 0 && ::kill(pid, 0) == 0)) {
                ended = false;
            }
        }
        return ended;
    }

    std::vector<LogLine> log() const { return qv::test::read_log(home_ / "agent.log"); }
    std::string log_text() const { return qv::test::read_file(home_ / "agent.log"); }

    int count(const std::string& message) const {
        int found = 0;
        for (const LogLine& line : log()) {
            found += line.message == message ? 1 : 0;
        }
        return found;
    }

    std::optional<pid_t> process_of(const std::string& prefix) const {
        return qv::test::process_of(log(), prefix);
    }
    std::vector<std::string> messages_of(pid_t pid) const {
        return qv::test::messages_of(log(), pid);
    }

    std::set<pid_t> processes() const {
        std::set<pid_t> pids;
        for (const LogLine& line : log()) {
            pids.insert(line.pid);
        }
        return pids;
    }

    fs::path working_folder() const { return cache_ / "tevrin-update"; }

    // Another round of a test: the old program installed alone again, with no
    // log or store of an earlier round, and a download server that publishes
    // 1.14.2.
    std::unique_ptr<DownloadServer> start_afresh() {
        fs::remove(home_ / "agent.log");
        fs::remove(home_ / "tevrin.db");
        for (const auto& entry : fs::directory_iterator(install_)) {
            fs::remove_all(entry.path());
        }
        fs::copy_file(UPDATE_AGENT_OLD, installed_);
        auto server = std::make_unique<DownloadServer>();
        server->publish_version("1.14.2");
        server->publish_archive("1.14.2", UPDATE_ARCHIVE);
        return server;
    }

    // For a sanitized program with a library loaded before the sanitizer's.
    static std::string asan_options() {
        const char* present = std::getenv("ASAN_OPTIONS");
        return std::string(present != nullptr ? present : "") +
               (present != nullptr && present[0] != '\0' ? ":" : "") + "verify_asan_link_order=0";
    }
    std::vector<std::string> working_files() const { return files_in(working_folder()); }

    // The installation's files but the update's lock files, which stay.
    std::vector<std::string> installed_files() const {
        std::vector<std::string> names = files_in(install_);
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& name) {
                                       return name == ".moskeldemo.trial-lock" ||
                                              name == ".moskeldemo.trial-watch";
                                   }),
                    names.end());
        return names;
    }

    static std::vector<std::string> files_in(const fs::path& folder) {
        std::vector<std::string> names;
        if (fs::exists(folder)) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A trial of `program` as an update leaves it: the new program beside the
    // installed one, and its record with `tries` left.
    void plant(const fs::path& program, int tries) const {
        fs::copy_file(program, candidate_, fs::copy_options::overwrite_existing);
        struct stat status {};
        ASSERT_EQ(::lstat(candidate_.c_str(), &status), 0);
        qv::test::write_file(
            install_ / ".moskeldemo.trial",
            "{\"version\":\"1.14.2\",\"candidate\":\"" + candidate_.filename().string() +
                "\",\"inode\":" + std::to_string(status.st_ino) +
                ",\"size\":" + std::to_string(status.st_size) + ",\"modified_ns\":" +
                std::to_string(static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                               status.st_mtim.tv_nsec) +
                ",\"tries\":" + std::to_string(tries) + "}");
    }

    // What every successful hand-over shows, whichever location served it.
    void expect_updated() {
        const std::optional<pid_t> old = process_of("Version: 1.14.1");
        const std::optional<pid_t> stage_two = process_of("Update stage one, argument: ");
        const std::optional<pid_t> updated = process_of("Update complete.");
        ASSERT_TRUE(old && stage_two && updated) << log_text();
        EXPECT_EQ(*old, old_pid_);
        EXPECT_EQ((std::set<pid_t>{*old, *stage_two, *updated}).size(), 3u) << log_text();
        EXPECT_THAT(messages_of(*stage_two), Contains("Version: 1.14.2"));
        EXPECT_THAT(messages_of(*updated), Contains("Version: 1.14.2"));
        EXPECT_EQ(processes().size(), 3u) << log_text();

        // The new bytes are installed, runnable, and nothing is left behind.
        EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_NEW));
        EXPECT_EQ(fs::status(installed_).permissions() & fs::perms::owner_exec,
                  fs::perms::owner_exec);
        EXPECT_THAT(working_files(), IsEmpty());
        EXPECT_THAT(installed_files(), ElementsAre(installed_.filename().string()));

        // Neither new process got a descriptor of the one before it but the
        // hand-over's channel, so the updated program listens on the agent's
        // first port, and once all have ended nothing holds any of the ports.
        for (const pid_t pid : {*stage_two, *updated}) {
            EXPECT_THAT(messages_of(pid), Contains("Started with descriptors: 0 1 2 3")) << pid;
        }
        EXPECT_THAT(messages_of(*updated), Contains("Listening on port " + std::to_string(port_)));
        for (unsigned short port = port_; port < port_ + 3; ++port) {
            EXPECT_THAT(our_processes_listening_on(port), IsEmpty()) << port;
        }
    }

    // What every failed update shows: the old program ran on, alone, and
    // neither its file nor anything outside the working folder changed.
    void expect_not_updated() {
        EXPECT_EQ(processes(), std::set<pid_t>{old_pid_}) << log_text();
        EXPECT_THAT(messages_of(old_pid_), Contains(HasSubstr("Updater exception: ")));
        EXPECT_THAT(messages_of(old_pid_), Contains("Listening on port " + std::to_string(port_)));
        EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
        EXPECT_THAT(working_files(), Not(Contains("moskeldemo")));
    }

    qv::test::ScratchDirectory scratch_;
    const fs::path home_ = scratch_.path() / "home";
    const fs::path install_ = scratch_.path() / "install";
    const fs::path cache_ = scratch_.path() / "cache";
    const fs::path runtime_ = scratch_.path() / "run";
    fs::path installed_ = install_ / "moskeldemo";
    const fs::path candidate_ = install_ / ".moskeldemo.update-Ab12Cd";
    // Where the agent's processes find the download server's issuer.
    std::string trusted_issuer_ = test::kTrustedIssuer;
    // Set for the agent's processes beside the usual settings. A run on trial
    // is told it passed well within the second the updated program runs.
    std::map<std::string, std::string> environment_{{"TEVRIN_TEST_TRIAL_MS", "300"}};
    // Runs once the first process has started, in the agent's environment.
    std::function<void()> while_running_;
    // Processes it started that log their end too.
    int extra_exits_ = 0;
    const unsigned short port_ = qv::test::free_port();
    std::unique_ptr<qv::test::PeerProcess> old_;
    pid_t old_pid_ = 0;
    // What the first process wrote on its standard output and error, once run.
    std::string output_;
    std::optional<Clock::time_point> first_ended_at_;
};

TEST_F(HandoverTest, PeriodicCheckHandsOverToTheNewVersion) {
    const DownloadServer server;
    server.publish_version("1.14.2");
    server.publish_archive("1.14.2", UPDATE_ARCHIVE);

    run_agent(server.location(), test::closed_location(), 3, "periodic");

    expect_updated();
    const std::vector<std::string> old = messages_of(old_pid_);
    EXPECT_THAT(old, Contains("Listening on port " + std::to_string(port_)));
    EXPECT_THAT(old, Contains("Update required 1.14.2.0"));
    EXPECT_THAT(old, Contains("Update required from default location"));
    EXPECT_THAT(old, Contains("Ending for the update"));
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/moskel/windows/update.json",
                                        "/moskel/windows/1.14.2/MoskelDemoUpdate.zip"}));
}

TEST_F(HandoverTest, StartupCheckTakesTheArchiveFromTheFallbackWhenTheDefaultFails) {
    const DownloadServer fallback;
    fallback.publish_version("1.14.2");
    fallback.publish_archive("1.14.2", UPDATE_ARCHIVE);
    struct Case {
        const char* what;
        std::unique_ptr<DownloadServer> server;
    };
    std::vector<Case> cases;
    cases.push_back({"nothing listens at the default location", nullptr});
    // The default names the update but does not have the archive: its 404
    // page must not be taken for the archive.
    cases.push_back(
        {"the default answers 404 for the archive", std::make_unique<DownloadServer>()});
    cases[1].server->publish_version("1.14.2");

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home_ / "agent.log");
        // The store remembers the last hand-over, which would hold the next back.
        fs::remove(home_ / "tevrin.db");
        fs::copy_file(UPDATE_AGENT_OLD, installed_, fs::copy_options::overwrite_existing);
        run_agent(c.server ? c.server->location() : test::closed_location(), fallback.location(),
                  3);
        expect_updated();
        EXPECT_THAT(messages_of(old_pid_),
                    Contains(c.server ? "Update required from default location"
                                      : "Update required from fallback location"));
    }
    EXPECT_THAT(fallback.requests(), Contains("/moskel/windows/1.14.2/MoskelDemoUpdate.zip"));
}

TEST_F(HandoverTest, UpdatesThatCannotBeTakenLeaveTheProgramAsItWas) {
    const fs::path outside = scratch_.path() / "outside";
    const std::string stale_marker = (scratch_.path() / "stale-ran").string();
    const fs::path stale_program = scratch_.path() / "stale-program";
    qv::test::write_file(stale_program, "#!/bin/sh\ntouch " + stale_marker + "\n");

    using Certificate = DownloadServer::Certificate;
    struct Case {
        const char* what;
        std::string kind;  // of the published archive; "" for none
        std::string path;
        Certificate certificate;
    };
    const std::vector<Case> cases = {
        {"archive at neither location", "", "", Certificate::trusted},
        {"server not trusted", "executable", UPDATE_AGENT_NEW, Certificate::untrusted},
        {"entry leading out of the folder", "parent", "", Certificate::trusted},
        {"entry with an absolute name", "absolute", outside.string(), Certificate::trusted},
        {"executable that is a link", "link", "/bin/sh", Certificate::trusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home_ / "agent.log");
        fs::remove_all(cache_);
        // What an earlier, broken attempt left: it must never run.
        fs::create_directories(working_folder());
        fs::permissions(working_folder(), fs::perms::owner_all, fs::perm_options::replace);
        test::make_archive(working_folder() / "MoskelDemoUpdate.zip", "executable", "moskeldemo",
                           stale_program.string());

        const DownloadServer server(c.certificate);
        server.publish_version("1.14.2");
        if (!c.kind.empty()) {
            const fs::path archive = scratch_.path() / "published.zip";
            test::make_archive(archive, c.kind, "moskeldemo", c.path);
            server.publish_archive("1.14.2", archive);
        }

        run_agent(server.location(), test::closed_location(), 1);

        expect_not_updated();
        if (c.certificate == Certificate::untrusted) {
            // No answer was taken, so nothing was downloaded and no request
            // reached the server.
            EXPECT_THAT(server.requests(), IsEmpty());
        }
        // The old archive went at the start; what came is gone too.
        EXPECT_THAT(working_files(), IsEmpty());
        EXPECT_FALSE(fs::exists(stale_marker));
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(cache_ / "x"));
        EXPECT_FALSE(fs::exists(working_folder() / "x"));
    }
}

TEST_F(HandoverTest, FailedCopyIsReportedAndNotTriedAgainAtOnce) {
    const DownloadServer server;
    server.publish_version("1.14.2");
    server.publish_archive("1.14.2", UPDATE_ARCHIVE);
    // The installed program has another name than the update's executable,
    // and a folder stands where the copy must go.
    const fs::path blocked = installed_;
    installed_ = install_ / "agent";
    fs::rename(blocked, installed_);
    fs::create_directory(blocked);

    run_agent(server.location(), test::closed_location(), 3);

    const std::optional<pid_t> stage_two = process_of("Update stage one, argument: ");
    ASSERT_TRUE(stage_two) << log_text();
    EXPECT_THAT(messages_of(*stage_two), Contains("Copy file error: system:21"));
    // The old program was started again, cleaned up and says the update
    // failed; it did not look for the update again.
    const std::optional<pid_t> restarted = process_of("Update failed: ");
    ASSERT_TRUE(restarted) << log_text();
    const std::vector<std::string> messages = messages_of(*restarted);
    EXPECT_THAT(messages, Contains("Version: 1.14.1"));
    EXPECT_THAT(messages, Not(Contains(HasSubstr("Update required"))));
    EXPECT_EQ(count("Update complete."), 0);
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/moskel/windows/update.json",
                                        "/moskel/windows/1.14.2/MoskelDemoUpdate.zip"}));
    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
    EXPECT_TRUE(fs::is_directory(blocked));
    EXPECT_THAT(working_files(), IsEmpty());
}

TEST_F(HandoverTest, UpdateSwitchInstallsTheRunningProgram) {
    // A new version started by hand from wherever it was saved, with the path
    // of the installed program; the working folder holds nothing.
    const fs::path saved = scratch_.path() / "downloads" / "moskeldemo-1.14.2";
    fs::create_directories(saved.parent_path());
    fs::copy_file(UPDATE_AGENT_NEW, saved);

    run(test::closed_location(), test::closed_location(), 2, "startup",
        {saved.string(), "--update", installed_.string()});

    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_NEW));
    const std::optional<pid_t> updated = process_of("Update complete.");
    ASSERT_TRUE(updated) << log_text();
    EXPECT_NE(*updated, old_pid_);
    EXPECT_THAT(messages_of(*updated), Contains("Version: 1.14.2"));
    EXPECT_TRUE(fs::exists(saved));
}

// Archives whose program cannot take over: the old program must not end for
// them, at start-up or from the periodic check, and a start within the next
// hours must not fetch the same version again.
TEST_F(HandoverTest, ANewProgramThatDoesNotTakeOverNeverEndsTheOldOne) {
    const fs::path scripts = scratch_.path() / "programs";
    fs::create_directories(scripts);
    qv::test::write_file(scripts / "silent", "#!/bin/sh\nexec sleep 60\n");
    struct Case {
        const char* what;
        std::string program;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a program that exits at once", "/bin/true", "it ended with exit code 0"},
        {"a program whose library is missing", UPDATE_NEEDS_LIBRARY, "it ended with exit code 127"},
        {"a script that stays silent", (scripts / "silent").string(),
         "it did not take over within 1500 ms"},
    };
    environment_["TEVRIN_TEST_TAKE_OVER_MS"] = "1500";
    for (const std::string check : {"startup", "periodic"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + check);
            fs::remove(home_ / "agent.log");
            fs::remove(home_ / "tevrin.db");
            const DownloadServer server;
            server.publish_version("1.14.2");
            const fs::path archive = scratch_.path() / "published.zip";
            test::make_archive(archive, "executable", "moskeldemo", c.program);
            server.publish_archive("1.14.2", archive);
            // Periodic: checks a second apart, several after the failed one.
            environment_["TEVRIN_TEST_AGENT_RUN_MS"] = check == "periodic" ? "6000" : "1000";

            const auto started = Clock::now();
            run_agent(server.location(), test::closed_location(), 1, check);

            // It said why, ran on to its own end, and nothing of the update stays.
            const std::vector<std::string> messages = messages_of(old_pid_);
            EXPECT_THAT(messages, Contains(HasSubstr(check == "startup" ? "Updater exception: "
                                                                        : "Unhandled exception: ")))
                << log_text();
            EXPECT_THAT(log_text(),
                        HasSubstr("The new program " + (working_folder() / "moskeldemo").string() +
                                  " did not take over: " + c.reason));
            EXPECT_THAT(messages, Not(Contains("Ending for the update")));
            EXPECT_THAT(messages, Contains("Listening on port " + std::to_string(port_)));
            EXPECT_EQ(processes(), std::set<pid_t>{old_pid_});
            EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
            EXPECT_THAT(working_files(), IsEmpty());
            EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
            // Fetched once: the later periodic checks leave the failed version.
            const std::vector<std::string> requests = server.requests();
            EXPECT_EQ(std::count(requests.begin(), requests.end(),
                                 "/moskel/windows/1.14.2/MoskelDemoUpdate.zip"),
                      1);
            if (check == "periodic") {
                EXPECT_THAT(messages, Contains("Update 1.14.2.0 not tried again: its hand-over "
                                               "did not take"));
            }
            if (check == "startup") {
                // Within its run of one second; the silent one took its limit.
                EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
            }
        }
    }

    // The next start finds the version of the failed hand-over published and
    // leaves it: no download, no wait.
    const DownloadServer server;
    server.publish_version("1.14.2");
    server.publish_archive("1.14.2", UPDATE_ARCHIVE);
    fs::remove(home_ / "agent.log");
    run_agent(server.location(), test::closed_location(), 1);
    EXPECT_THAT(messages_of(old_pid_), Contains("Update 1.14.2.0 not tried again: its "
                                                "hand-over did not take"));
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/moskel/windows/update.json"});
    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
}

// The new version takes over as stage two, but once installed it does not:
// the program that was installed goes back in its place and takes over.
TEST_F(HandoverTest, AnInstalledVersionThatDoesNotTakeOverIsReplacedByTheOldOne) {
    const DownloadServer server;
    server.publish_version("1.14.2");
    server.publish_archive("1.14.2", UPDATE_ARCHIVE);
    environment_["TEVRIN_TEST_AGENT_BROKEN"] = "1.14.2";

    run_agent(server.location(), test::closed_location(), 3);

    const std::optional<pid_t> stage_two = process_of("Update stage one, argument: ");
    ASSERT_TRUE(stage_two) << log_text();
    EXPECT_THAT(messages_of(*stage_two),
                Contains(HasSubstr("Update failed, the new program goes: The new program " +
                                   (install_ / ".moskeldemo.update-").string())));
    EXPECT_THAT(log_text(), HasSubstr("did not take over: it ended with exit code 3"));
    const std::optional<pid_t> restored = process_of("Update failed: ");
    ASSERT_TRUE(restored) << log_text();
    EXPECT_THAT(messages_of(*restored), Contains("Version: 1.14.1"));
    EXPECT_THAT(messages_of(*restored), Contains("Listening on port " + std::to_string(port_)));
    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
    EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
    EXPECT_THAT(working_files(), IsEmpty());
}

// Another process (another user of the installation) runs the installed program
// the whole time: the update does not wait for it, since the new file takes the
// old one's name by a rename and the other process keeps running its copy.
TEST_F(HandoverTest, AnotherUserRunningTheInstalledProgramDoesNotHoldTheUpdate) {
    const DownloadServer server;
    server.publish_version("1.14.2");
    server.publish_archive("1.14.2", UPDATE_ARCHIVE);
    // The other one: its own data and its own lock, and no update.
    const fs::path other_home = scratch_.path() / "other";
    fs::create_directories(other_home / "run");
    fs::permissions(other_home / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::unique_ptr<qv::test::PeerProcess> other;
    {
        using qv::test::ScopedEnvironment;
        const ScopedEnvironment home("TEVRIN_TEST_AGENT_HOME", other_home.string());
        const ScopedEnvironment runtime("XDG_RUNTIME_DIR", (other_home / "run").string());
        const ScopedEnvironment cache("XDG_CACHE_HOME", (other_home / "cache").string());
        const ScopedEnvironment primary("TEVRIN_TEST_UPDATE_DEFAULT", test::closed_location());
        const ScopedEnvironment fallback("TEVRIN_TEST_UPDATE_FALLBACK", test::closed_location());
        const ScopedEnvironment run_time("TEVRIN_TEST_AGENT_RUN_MS", "60000");
        other = std::make_unique<qv::test::PeerProcess>(std::vector<std::string>{installed_});
    }
    qv::test::eventually([&] { return fs::exists(other_home / "agent.log"); },
                         std::chrono::seconds(10));
    // Past this, stage two would give up waiting and start the old program.
    environment_["TEVRIN_TEST_STAGE_WAIT_MS"] = "20000";

    const auto started = Clock::now();
    run_agent(server.location(), test::closed_location(), 3);

    expect_updated();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
    EXPECT_THAT(log_text(), Not(HasSubstr("Update given up")));
    // The other process runs on, still from the bytes it started with.
    const fs::path other_program = "/proc/" + std::to_string(other->pid()) + "/exe";
    EXPECT_EQ(::waitpid(other->pid(), nullptr, WNOHANG), 0);
    EXPECT_TRUE(qv::test::same_contents(other_program, UPDATE_AGENT_OLD));
    other.reset();
}

// The watcher of the trial goes away without a verdict, with or without the
// new program: nothing else is started then, the new version waits beside the
// installed one with its trial open, and the next start, which runs the
// installed program, carries the trial on, runs the new version on trial again
// and decides: it passes and takes the place, or fails and goes, and the start
// goes on as the agent itself.
TEST_F(HandoverTest, AStartCarriesOnATrialWhoseWatcherWentAway) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;  // of the update
        bool after_take_over;  // the watcher goes once the new program has taken over
        bool program_too;      // the new program is killed with it
        int signal;            // that ends the watcher
        bool version_fails;    // when run on trial again
    };
    const std::vector<Case> cases = {
        {"stage two asked to end before the new program took over",
         {{"TEVRIN_TEST_AGENT_SILENT", "1.14.2"}, {"TEVRIN_TEST_TAKE_OVER_MS", "60000"}},
         false,
         false,
         SIGTERM,
         false},
        {"stage two and the new program killed on trial", {}, true, true, SIGKILL, false},
        {"stage two killed on trial, the new program failing later",
         {{"TEVRIN_TEST_AGENT_CRASH", "1.14.2:1500"}},
         true,
         false,
         SIGKILL,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto server = start_afresh();
        environment_ = c.environment;
        environment_["TEVRIN_TEST_TRIAL_MS"] = "20000";
        environment_["TEVRIN_TEST_AGENT_RUN_MS"] = "20000";
        std::optional<pid_t> stage_two;
        std::optional<pid_t> updated;
        while_running_ = [&] {
            qv::test::eventually(
                [&] {
                    stage_two = process_of("Update stage one, argument: ");
                    for (const pid_t pid : processes()) {
                        if (stage_two && pid != old_pid_ && pid != *stage_two) {
                            updated = pid;
                        }
                    }
                    const std::vector<std::string> said =
                        updated ? messages_of(*updated) : std::vector<std::string>{};
                    return std::find(said.begin(), said.end(),
                                     c.after_take_over ? "Took over"
                                                       : "Listening on port " +
                                                             std::to_string(port_)) != said.end();
                },
                std::chrono::seconds(60), std::chrono::milliseconds(5));
        };
        start(server->location(), test::closed_location(), "startup", {installed_.string()});
        ASSERT_TRUE(stage_two && updated) << log_text();
        ASSERT_EQ(::kill(*stage_two, c.signal), 0);
        if (c.program_too) {
            ASSERT_EQ(::kill(*updated, SIGKILL), 0);
        }
        EXPECT_TRUE(qv::test::eventually([&] { return all_ended(); }, std::chrono::seconds(10),
                                         std::chrono::milliseconds(5)))
            << log_text();
        old_.reset();
        // Nothing was started in their place; the new version waits on trial
        // beside the installed program, which is untouched.
        EXPECT_EQ(processes(), (std::set<pid_t>{old_pid_, *stage_two, *updated})) << log_text();
        EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
        EXPECT_TRUE(fs::exists(install_ / ".moskeldemo.trial"));
        EXPECT_EQ(installed_files().size(), 3U) << testing::PrintToString(installed_files());

        const fs::path first_log = scratch_.path() / "first.log";
        fs::rename(home_ / "agent.log", first_log);
        // Long enough for a failing version to fail within it.
        environment_["TEVRIN_TEST_TRIAL_MS"] = c.version_fails ? "5000" : "300";
        environment_["TEVRIN_TEST_AGENT_RUN_MS"] = "3000";
        environment_.erase("TEVRIN_TEST_AGENT_SILENT");
        while_running_ = nullptr;
        // The start that watches and its run on trial; when the run fails the
        // start itself is the agent (the failed run logs no end).
        run_agent(test::closed_location(), test::closed_location(), c.version_fails ? 1 : 2);

        EXPECT_THAT(messages_of(old_pid_),
                    Contains("The trial of 1.14.2 is carried on, nobody watching it (1 more)"))
            << qv::test::read_file(first_log) << log_text();
        EXPECT_FALSE(fs::exists(install_ / ".moskeldemo.trial"));
        EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
        // The judge is the installed program, never the version on trial.
        EXPECT_THAT(messages_of(old_pid_), Contains("Version: 1.14.1"));
        if (c.version_fails) {
            EXPECT_THAT(log_text(),
                        HasSubstr("Update failed, the new program goes: The new program " +
                                  (install_ / ".moskeldemo.update-").string()));
            EXPECT_THAT(log_text(), HasSubstr("ended on trial: it was ended by signal SEGV"));
            EXPECT_THAT(messages_of(old_pid_), Contains("The installed program runs as the agent"));
            EXPECT_THAT(messages_of(old_pid_),
                        Contains("Listening on port " + std::to_string(port_)));
            EXPECT_THAT(messages_of(old_pid_), Contains("Told: the update could not be installed"));
            EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
            // The failed run never said the update was complete.
            EXPECT_EQ(count("Update complete."), 0) << log_text();
        } else {
            EXPECT_THAT(messages_of(old_pid_), Contains(HasSubstr("passed its trial")));
            EXPECT_EQ(count("Update complete."), 1) << log_text();
            EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_NEW));
        }
    }
}

// A trial that starts left undecided (their runs killed, the machine off) has
// two more runs; a start that finds none left drops the new version and is
// the agent itself. A run killed while its watcher lives leaves the user an
// agent at once. The trial is planted as an update leaves it.
TEST_F(HandoverTest, ATrialLeftUndecidedTooOftenDropsTheNewVersion) {
    const fs::path candidate = candidate_;
    const auto plant_trial = [&](int tries) { plant(UPDATE_AGENT_NEW, tries); };
    environment_["TEVRIN_TEST_TRIAL_MS"] = "20000";

    // The last try: the run on trial is killed, as by the out-of-memory killer.
    plant_trial(1);
    std::optional<Clock::time_point> killed_at;
    while_running_ = [&] {
        qv::test::eventually(
            [&] {
                const std::optional<pid_t> run = process_of("Took over");
                if (run) {
                    ::kill(*run, SIGKILL);
                    killed_at = Clock::now();
                }
                return run.has_value();
            },
            std::chrono::seconds(30), std::chrono::milliseconds(5));
        // The user has an agent again within 10 s.
        EXPECT_TRUE(qv::test::eventually(
            [&] {
                const std::vector<std::string> said = messages_of(old_pid_);
                return std::find(said.begin(), said.end(),
                                 "Listening on port " + std::to_string(port_)) != said.end();
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20)))
            << log_text();
    };
    run_agent(test::closed_location(), test::closed_location(), 1);
    ASSERT_TRUE(killed_at) << log_text();
    EXPECT_THAT(messages_of(old_pid_),
                Contains("The trial of 1.14.2 stays open: The new program " + candidate.string() +
                         " ended on trial: it was ended by signal KILL"))
        << log_text();
    EXPECT_THAT(messages_of(old_pid_), Contains("The installed program runs as the agent"));
    EXPECT_THAT(messages_of(old_pid_), Not(Contains("Told: the update could not be installed")));
    EXPECT_THAT(qv::test::read_file(install_ / ".moskeldemo.trial"), HasSubstr("\"tries\":0"));

    // None left: the new version goes, and this start is the agent.
    fs::remove(home_ / "agent.log");
    while_running_ = nullptr;
    run_agent(test::closed_location(), test::closed_location(), 1);
    EXPECT_THAT(messages_of(old_pid_),
                Contains("Update failed, the new program goes: the trial of 1.14.2 was left "
                         "undecided too often"))
        << log_text();
    EXPECT_THAT(messages_of(old_pid_), Contains("Version: 1.14.1"));
    EXPECT_THAT(messages_of(old_pid_), Contains("Listening on port " + std::to_string(port_)));
    EXPECT_THAT(messages_of(old_pid_), Contains("Told: the update could not be installed"));
    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
    EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
}

// The new version served its trial and took the installed program's place,
// but the folder cannot be synced afterwards: it is installed all the same,
// said so, and told complete; nothing else is started.
TEST_F(HandoverTest, AFolderThatCannotBeSyncedAfterThePassStillHasTheNewVersion) {
    const auto server = start_afresh();
    environment_["LD_PRELOAD"] = UPDATE_FILE_CALLS;
    environment_["ASAN_OPTIONS"] = asan_options();
    environment_["TEVRIN_TEST_FSYNC_FAILS_AFTER"] = installed_.string();

    run_agent(server->location(), test::closed_location(), 3);

    EXPECT_THAT(log_text(), HasSubstr("The new program is installed, but fsync " +
                                      install_.string() + ": Input/output error"));
    EXPECT_THAT(log_text(), Not(HasSubstr("not installed")));
    EXPECT_EQ(count("Update complete."), 1) << log_text();
    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_NEW));
    EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
}

// The new version serves its trial, but cannot take the installed program's
// place: the installed program stays as it was, nothing is left beside it,
// and the update is not told complete.
TEST_F(HandoverTest, ANewVersionThatCannotTakeThePlaceLeavesTheInstalledOne) {
    const auto server = start_afresh();
    environment_["LD_PRELOAD"] = UPDATE_FILE_CALLS;
    environment_["ASAN_OPTIONS"] = asan_options();
    environment_["TEVRIN_TEST_REFUSE_RENAME"] = ".moskeldemo.update-";

    run_agent(server->location(), test::closed_location(), 3);

    const std::optional<pid_t> stage_two = process_of("Update stage one, argument: ");
    ASSERT_TRUE(stage_two) << log_text();
    EXPECT_THAT(messages_of(*stage_two),
                Contains(HasSubstr("Update not installed: rename " +
                                   (install_ / ".moskeldemo.update-").string())))
        << log_text();
    EXPECT_EQ(count("Update complete."), 0) << log_text();
    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
    EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
}

// The version fails on trial after the user's session ended (its display went
// away): that says nothing against it, the trial stays open and nothing is
// started for a session nobody sees any more. While the session lasts, the
// failure drops it and the installed program is started.
TEST_F(HandoverTest, AFailureAfterTheSessionEndedSaysNothingAgainstTheVersion) {
    for (const bool session_ends : {true, false}) {
        SCOPED_TRACE(session_ends ? "the session ends" : "the session lasts");
        const auto server = start_afresh();
        qv::test::FakeDisplay display;
        environment_["DISPLAY"] = display.name();
        environment_["TEVRIN_TEST_AGENT_CRASH"] = "1.14.2:2000";
        environment_["TEVRIN_TEST_TRIAL_MS"] = "20000";
        environment_["TEVRIN_TEST_AGENT_RUN_MS"] = "3000";
        while_running_ = [&] {
            ASSERT_TRUE(qv::test::eventually([&] { return count("Took over") > 0; },
                                             std::chrono::seconds(60),
                                             std::chrono::milliseconds(5)))
                << log_text();
            if (session_ends) {
                display.end();
            }
        };

        // The first, stage two and, while the session lasts, the installed
        // program again; the failed version logs no end.
        run_agent(server->location(), test::closed_location(), session_ends ? 2 : 3);

        const std::optional<pid_t> stage_two = process_of("Update stage one, argument: ");
        ASSERT_TRUE(stage_two) << log_text();
        EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
        if (session_ends) {
            EXPECT_THAT(messages_of(*stage_two),
                        Contains(HasSubstr("The trial of 1.14.2 stays open: The new program ")));
            EXPECT_THAT(log_text(), Not(HasSubstr("Update failed")));
            EXPECT_TRUE(fs::exists(install_ / ".moskeldemo.trial"));
            EXPECT_EQ(processes().size(), 3U) << log_text();
        } else {
            EXPECT_THAT(
                messages_of(*stage_two),
                Contains(HasSubstr("Update failed, the new program goes: The new program ")));
            EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
            const std::optional<pid_t> restored = process_of("Update failed: ");
            ASSERT_TRUE(restored) << log_text();
            EXPECT_THAT(messages_of(*restored), Contains("Version: 1.14.1"));
        }
    }
}

// The run on trial leaves the user without an agent while the session goes
// on, and stage two starts the installed program again: it tells of a failed
// update (its log, and where the agent shows its balloon) only when the trial
// failed and the new program went. Killed (as by the out-of-memory killer), or
// failing when its end cannot be decided for want of the lock, the run leaves
// its trial open for the next start, and the installed program says nothing.
TEST_F(HandoverTest, TheInstalledProgramStartedAgainTellsOfAFailureOnlyWhenThereWasOne) {
    enum class End { crash, kill, crash_unlocked };
    const struct {
        const char* what;
        End end;
        bool failed;
    } cases[] = {
        {"the run crashes", End::crash, true},
        {"the run is killed", End::kill, false},
        {"the run crashes while another holds the installation's lock", End::crash_unlocked, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto server = start_afresh();
        environment_ = {{"TEVRIN_TEST_TRIAL_MS", "20000"}, {"TEVRIN_TEST_AGENT_RUN_MS", "3000"}};
        if (c.end != End::kill) {
            environment_["TEVRIN_TEST_AGENT_CRASH"] = "1.14.2:1500";
        }
        platform::UniqueFd lock;
        while_running_ = [&] {
            std::optional<pid_t> run;
            ASSERT_TRUE(
                qv::test::eventually([&] { return (run = process_of("Took over")).has_value(); },
                                     std::chrono::seconds(60), std::chrono::milliseconds(5)))
                << log_text();
            if (c.end == End::kill) {
                ASSERT_EQ(::kill(*run, SIGKILL), 0);
            } else if (c.end == End::crash_unlocked) {
                lock.reset(
                    ::open((install_ / ".moskeldemo.trial-lock").c_str(), O_RDWR | O_CLOEXEC));
                ASSERT_TRUE(lock);
                ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
            }
        };

        // The first, stage two and the installed program again; the run on
        // trial logs no end.
        run_agent(server->location(), test::closed_location(), 3);
        lock.reset();

        std::optional<pid_t> again;
        for (const pid_t pid : processes()) {
            const std::vector<std::string> said = messages_of(pid);
            if (pid != old_pid_ &&
                std::find(said.begin(), said.end(), "Version: 1.14.1") != said.end()) {
                again = pid;
            }
        }
        ASSERT_TRUE(again) << log_text();
        EXPECT_THAT(messages_of(*again), Contains("Listening on port " + std::to_string(port_)));
        EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
        const std::vector<std::string> said = messages_of(*again);
        if (c.failed) {
            EXPECT_THAT(said, Contains(HasSubstr("Update failed: "))) << log_text();
            EXPECT_THAT(said, Contains("Told: the update could not be installed"));
            EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
        } else {
            EXPECT_THAT(said, Not(Contains(HasSubstr("Update failed")))) << log_text();
            EXPECT_THAT(said, Not(Contains("Told: the update could not be installed")));
            EXPECT_TRUE(fs::exists(install_ / ".moskeldemo.trial"));
            EXPECT_EQ(installed_files().size(), 3U) << testing::PrintToString(installed_files());
        }
    }
}

// Every rename that changes the installation (the record of the trial, the
// new program put in place once it passed) is followed by a sync
// of the installation's folder, so that a machine that goes down afterwards
// finds the installation as it was left.
TEST_F(HandoverTest, TheRenamesOfTheInstallationAreMadeDurable) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "dropped" : "installed");
        const auto server = start_afresh();
        const fs::path calls = scratch_.path() / "file-calls";
        fs::remove(calls);
        environment_["LD_PRELOAD"] = UPDATE_FILE_CALLS;
        environment_["ASAN_OPTIONS"] = asan_options();
        environment_["TEVRIN_TEST_FILE_CALLS"] = calls.string();
        if (fails) {
            environment_["TEVRIN_TEST_AGENT_BROKEN"] = "1.14.2";
        }

        run_agent(server->location(), test::closed_location(), 3);
        EXPECT_TRUE(
            qv::test::same_contents(installed_, fails ? UPDATE_AGENT_OLD : UPDATE_AGENT_NEW));

        // "rename FROM TO", "remove PATH" and "fsync FOLDER", in the order they
        // were made; a rename into the installation's folder must be synced
        // before anything else there changes.
        std::vector<std::pair<std::string, fs::path>> made;
        std::istringstream lines(qv::test::read_file(calls));
        for (std::string call, first, second; lines >> call >> first;) {
            if (call == "rename") {
                lines >> second;
            }
            made.emplace_back(call, call == "rename" ? second : first);
        }
        const auto in_installation = [&](const std::pair<std::string, fs::path>& step) {
            return step.first == "fsync" ? step.second == install_
                                         : step.second.parent_path() == install_;
        };
        int renames = 0;
        for (std::size_t at = 0; at < made.size(); ++at) {
            if (made[at].first != "rename" || !in_installation(made[at])) {
                continue;
            }
            ++renames;
            const auto next = std::find_if(made.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                           made.end(), in_installation);
            EXPECT_TRUE(next != made.end() && next->first == "fsync")
                << "rename to " << made[at].second << " not synced before the next change\n"
                << qv::test::read_file(calls);
        }
        // The record; and when it passed, the new program into its place.
        EXPECT_GE(renames, fails ? 1 : 2) << qv::test::read_file(calls);
    }
}

// A version that served its first run and then dies before its main at every
// start (its first run changed something it cannot start with), after a hard
// end of that first run: the start runs the installed program, which carries
// the trial on, sees the new one fail, drops it and is the agent, at once.
TEST_F(HandoverTest, AVersionThatDiesBeforeMainIsDroppedByTheInstalledProgram) {
    plant(UPDATE_NEEDS_LIBRARY, 2);

    run_agent(test::closed_location(), test::closed_location(), 1);

    const std::vector<std::string> said = messages_of(old_pid_);
    EXPECT_THAT(said, Contains("Version: 1.14.1"));
    EXPECT_THAT(said,
                Contains("Update failed, the new program goes: The new program " +
                         candidate_.string() + " did not take over: it ended with exit code 127"))
        << log_text();
    EXPECT_THAT(said, Contains("Listening on port " + std::to_string(port_)));
    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
    EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
}

// A start that finds a trial it cannot decide, because another account holds
// the update's lock or the watch, or because the folder cannot be written when
// no try is left: it runs the installed program as the agent within the
// start's limit, says on standard error what kept it from deciding, and a
// trial it could not look at stays open as it was.
TEST_F(HandoverTest, AStartThatCannotDecideIsTheAgentAndSaysWhy) {
    const struct {
        const char* what;
        const char* held;  // the update's lock file another holds, or nothing
        int tries;
        const char* said;  // on standard error, or in the log when no lock is held
    } cases[] = {
        {"another holds the update's lock", ".moskeldemo.trial-lock", 2,
         "The update's trial was not looked at: the lock "},
        {"another holds the watch", ".moskeldemo.trial-watch", 2,
         "The trial of 1.14.2 cannot be watched: flock "},
        {"no try left in a folder that cannot be written", nullptr, 0,
         " was not removed: Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home_ / "agent.log");
        plant(UPDATE_AGENT_NEW, c.tries);
        const std::string record = qv::test::read_file(install_ / ".moskeldemo.trial");
        qv::test::write_file(install_ / ".moskeldemo.trial-lock", "");
        platform::UniqueFd held;
        if (c.held != nullptr) {
            held = platform::UniqueFd(
                ::open((install_ / c.held).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
            environment_.erase("LD_PRELOAD");
            environment_.erase("TEVRIN_TEST_READ_ONLY");
        } else {
            environment_["LD_PRELOAD"] = UPDATE_FILE_CALLS;
            environment_["ASAN_OPTIONS"] = asan_options();
            environment_["TEVRIN_TEST_READ_ONLY"] = install_.string();
        }
        while_running_ = [&] {
            EXPECT_TRUE(qv::test::eventually(
                [&] {
                    const std::vector<std::string> said = messages_of(old_pid_);
                    return std::find(said.begin(), said.end(),
                                     "Listening on port " + std::to_string(port_)) != said.end();
                },
                std::chrono::seconds(6), std::chrono::milliseconds(20)))
                << log_text();
        };

        run_agent(test::closed_location(), test::closed_location(), 1);

        EXPECT_THAT(messages_of(old_pid_), Contains("Version: 1.14.1"));
        EXPECT_THAT(c.held != nullptr ? output_ : log_text(), HasSubstr(c.said)) << output_;
        EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
        if (c.held != nullptr) {
            EXPECT_EQ(qv::test::read_file(install_ / ".moskeldemo.trial"), record);
        }
    }
}

// A run on trial that ends before its window is over, by the user's quit or by
// Ctrl-C on the start that watches it (which ends its run too): nothing is
// decided, the try it took is given back, and nothing else is started.
TEST_F(HandoverTest, AnEndBeforeTheWindowDecidesNothingAndUsesNoTry) {
    const struct {
        const char* what;
        bool watcher;  // Ctrl-C on the watching start, else SIGTERM to the run
    } cases[] = {
        {"Ctrl-C on the start that watches", true},
        {"the user quits the run", false},
    };
    environment_["TEVRIN_TEST_TRIAL_MS"] = "20000";
    environment_["TEVRIN_TEST_AGENT_RUN_MS"] = "20000";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home_ / "agent.log");
        plant(UPDATE_AGENT_NEW, 2);
        pid_t run_pid = 0;
        while_running_ = [&] {
            ASSERT_TRUE(qv::test::eventually(
                [&] {
                    const std::optional<pid_t> run = process_of("Took over");
                    run_pid = run.value_or(0);
                    return run.has_value();
                },
                std::chrono::seconds(30), std::chrono::milliseconds(5)))
                << log_text();
            ::kill(c.watcher ? old_pid_ : run_pid, c.watcher ? SIGINT : SIGTERM);
        };
        const auto started = Clock::now();
        // The start; its run, ended by a signal, logs no end.
        run_agent(test::closed_location(), test::closed_location(), 1);

        EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
        EXPECT_THAT(messages_of(old_pid_), Contains(HasSubstr("The trial of 1.14.2 stays open: ")))
            << log_text();
        EXPECT_THAT(messages_of(old_pid_),
                    Not(Contains("Listening on port " + std::to_string(port_))));
        EXPECT_EQ(::kill(run_pid, 0), -1);
        EXPECT_THAT(qv::test::read_file(install_ / ".moskeldemo.trial"), HasSubstr("\"tries\":2"));
        EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
    }
}

// The previous release hands the role back for an update put off at start-up
// with a switch it does not know, and takes it as a failed hand-over: the
// update still lands at the next start, which carries its trial on.
TEST_F(HandoverTest, AnUpdatePutOffLandsAtTheNextStartWhateverThePreviousReleaseMakesOfIt) {
    const DownloadServer server;
    server.publish_version("1.14.2");
    server.publish_archive("1.14.2", UPDATE_ARCHIVE);
    environment_["TEVRIN_TEST_STARTUP_ANSWER_MS"] = "12000";
    environment_["TEVRIN_TEST_STAGE_TWO_DELAY_MS"] = "8000";
    environment_["TEVRIN_TEST_AGENT_NO_PUT_OFF"] = "1.14.1";

    // The first, stage two, and the previous program, which aborts.
    run_agent(server.location(), test::closed_location(), 3);
    EXPECT_THAT(log_text(), HasSubstr("Update 1.14.2 put off: too late to install it"));
    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
    ASSERT_TRUE(fs::exists(install_ / ".moskeldemo.trial")) << log_text();

    // The next start: its watch and the new version, which passes.
    fs::remove(home_ / "agent.log");
    environment_.erase("TEVRIN_TEST_STAGE_TWO_DELAY_MS");
    run_agent(server.location(), test::closed_location(), 2);
    EXPECT_THAT(messages_of(old_pid_), Contains(HasSubstr("passed its trial"))) << log_text();
    EXPECT_EQ(count("Update complete."), 1) << log_text();
    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_NEW));
    EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
}

// At start-up, a stage two that comes too late to leave the new program its
// time and still have the user an agent by the start's deadline does not
// install it then: the previous program runs on at once, takes the update up
// as soon as it runs, and the version is not held back as a failed one.
TEST_F(HandoverTest, AStageTwoTooLateForTheStartPutsTheUpdateOff) {
    const DownloadServer server;
    server.publish_version("1.14.2");
    server.publish_archive("1.14.2", UPDATE_ARCHIVE);
    // The start must end in 12 s: a stage two that takes 8 s is too late.
    environment_["TEVRIN_TEST_STARTUP_ANSWER_MS"] = "12000";
    environment_["TEVRIN_TEST_STAGE_TWO_DELAY_MS"] = "8000";
    // Long enough for the previous program to take the update up.
    environment_["TEVRIN_TEST_AGENT_RUN_MS"] = "8000";

    // The first, stage two, the previous program again, which ends for the
    // update; stage two again, and the updated program.
    run_agent(server.location(), test::closed_location(), 5);

    const std::optional<pid_t> late = process_of("Update stage one, argument: ");
    ASSERT_TRUE(late) << log_text();
    EXPECT_THAT(messages_of(*late),
                Contains("Update 1.14.2 put off: too late to install it within the start"));
    EXPECT_EQ(count("Update complete."), 1) << log_text();
    EXPECT_THAT(log_text(), Not(HasSubstr("not tried again")));
    EXPECT_THAT(log_text(), Not(HasSubstr("put back")));
    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_NEW));
    const std::vector<std::string> requests = server.requests();
    EXPECT_EQ(
        std::count(requests.begin(), requests.end(), "/moskel/windows/1.14.2/MoskelDemoUpdate.zip"),
        2);
}

// A damaged record (cut while it was written) with a new program beside it:
// no trial, said once; the installed program runs, and the start-up's clean-up
// takes what the update left.
TEST_F(HandoverTest, ADamagedRecordIsNoTrialAndTheInstalledProgramRuns) {
    qv::test::write_file(install_ / ".moskeldemo.trial", "{\"version\":");
    fs::copy_file(UPDATE_AGENT_NEW, install_ / ".moskeldemo.update-Ab12Cd");
    qv::test::write_file(install_ / ".moskeldemo.trial-Ef34Gh", "half a record");

    run_agent(test::closed_location(), test::closed_location(), 1);

    EXPECT_THAT(messages_of(old_pid_), Contains("Version: 1.14.1"));
    EXPECT_THAT(messages_of(old_pid_), Contains(HasSubstr("is no trial: cannot be read")));
    EXPECT_THAT(messages_of(old_pid_), Contains("Listening on port " + std::to_string(port_)));
    EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
}

// A shared installation (a folder that every user may write, holding the
// program of the user who installed it) and two users: one updates it while the
// other, the installer, starts. A record or lock of a third account is
// nobody's word to the installer: their start runs the installed program. The version fails
// on trial: it is dropped once, the installed program was never touched, and
// each user has an agent.
TEST_F(HandoverTest, TwoUsersOfASharedInstallationEachKeepAnAgent) {
    if (::geteuid() != 0 || qv::test::run_peer({"setpriv", "--help"}).exit_code != 0) {
        GTEST_SKIP() << "a second user's programs are started as root, with setpriv";
    }
    // The user who updates: the fixture's folders become theirs, and what
    // they need of the checkout (which they may not be able to enter) is
    // staged in the scratch folder.
    constexpr uid_t kUpdater = 65534;
    const fs::path issuer = scratch_.path() / "issuer.pem";
    fs::copy_file(trusted_issuer_, issuer);
    fs::permissions(issuer, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    trusted_issuer_ = issuer.string();
    const auto give_to = [](const fs::path& path, uid_t user) {
        ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
    };
    fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    fs::permissions(install_, fs::perms::all);
    fs::create_directories(cache_);
    for (const fs::path& folder : {home_, runtime_, cache_}) {
        give_to(folder, kUpdater);
    }
    // The other user: the one who installed the program.
    const fs::path other_home = scratch_.path() / "installer";
    fs::create_directories(other_home / "run");
    fs::permissions(other_home / "run", fs::perms::owner_all, fs::perm_options::replace);
    const unsigned short other_port = qv::test::free_port();

    const DownloadServer server;
    server.publish_version("1.14.2");
    server.publish_archive("1.14.2", UPDATE_ARCHIVE);
    environment_["TEVRIN_TEST_AGENT_CRASH"] = "1.14.2:3000";
    environment_["TEVRIN_TEST_TRIAL_MS"] = "20000";
    environment_["TEVRIN_TEST_AGENT_RUN_MS"] = "6000";
    std::unique_ptr<qv::test::PeerProcess> other;
    while_running_ = [&] {
        ASSERT_TRUE(qv::test::eventually([&] { return count("Took over") > 0; },
                                         std::chrono::seconds(60), std::chrono::milliseconds(5)))
            << log_text();
        using qv::test::ScopedEnvironment;
        const ScopedEnvironment home("TEVRIN_TEST_AGENT_HOME", other_home.string());
        const ScopedEnvironment runtime("XDG_RUNTIME_DIR", (other_home / "run").string());
        const ScopedEnvironment cache("XDG_CACHE_HOME", (other_home / "cache").string());
        const ScopedEnvironment port("TEVRIN_TEST_AGENT_PORT", std::to_string(other_port));
        const ScopedEnvironment primary("TEVRIN_TEST_UPDATE_DEFAULT", test::closed_location());
        other = std::make_unique<qv::test::PeerProcess>(std::vector<std::string>{installed_});
    };
    const std::string as_updater = std::to_string(kUpdater);
    // The scratch folder lies where the system keeps temporary files; one that
    // a second user cannot enter (TMPDIR in a private home) cannot hold the
    // shared installation.
    if (qv::test::run_peer({"setpriv", "--reuid=" + as_updater, "--regid=" + as_updater,
                            "--clear-groups", "test", "-x", installed_.string()})
            .exit_code != 0) {
        GTEST_SKIP() << "user " << as_updater << " cannot reach " << installed_;
    }
    // Their first, stage two and previous program again; the failed run logs no end.
    run(server.location(), test::closed_location(), 3, "startup",
        {"setpriv", "--reuid=" + as_updater, "--regid=" + as_updater, "--clear-groups",
         installed_.string()});

    // The other user: the updater's record was no trial to them, and their
    // start is their agent.
    const auto other_log = [&] { return qv::test::read_log(other_home / "agent.log"); };
    const auto listening = [](const std::vector<std::string>& said, unsigned short first) {
        // On the first of its ports that was free: another program may take
        // one between the test's pick and the start.
        return std::any_of(said.begin(), said.end(), [&](const std::string& line) {
            for (unsigned short port = first; port < first + 3; ++port) {
                if (line == "Listening on port " + std::to_string(port)) {
                    return true;
                }
            }
            return false;
        });
    };
    EXPECT_TRUE(qv::test::eventually(
        [&] {
            const std::vector<std::string> said = qv::test::messages_of(other_log(), other->pid());
            return listening(said, other_port) && said.back() == "Exiting";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << qv::test::read_file(other_home / "agent.log");
    const std::vector<qv::test::LogLine> others = other_log();
    const std::vector<std::string> other_said = qv::test::messages_of(others, other->pid());
    EXPECT_THAT(other_said, Contains(HasSubstr("owned by user " + as_updater)));
    EXPECT_THAT(other_said, Contains("Version: 1.14.1"));

    // The one who updated: the installed program was started again.
    const std::optional<pid_t> restored = process_of("Update failed: ");
    ASSERT_TRUE(restored) << log_text();
    EXPECT_THAT(messages_of(*restored), Contains("Version: 1.14.1"));
    EXPECT_TRUE(listening(messages_of(*restored), port_)) << log_text();
    // Decided once.
    const auto dropped = [](const LogLine& line) {
        return line.message.rfind("Update failed, the new program goes: ", 0) == 0;
    };
    const std::vector<LogLine> ours = log();
    EXPECT_EQ(std::count_if(ours.begin(), ours.end(), dropped) +
                  std::count_if(others.begin(), others.end(), dropped),
              1)
        << log_text() << qv::test::read_file(other_home / "agent.log");
    EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD));
    EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
    for (const LogLine& line : others) {
        if (line.pid != other->pid() && ::waitpid(line.pid, nullptr, WNOHANG) == 0) {
            ::kill(line.pid, SIGKILL);
            ::waitpid(line.pid, nullptr, 0);
        }
    }
}

// Two updates of one installation at once: by the time the updated program
// compares itself with the new version, another update has renamed a file over
// the one it runs, whose name now reads "... (deleted)". It is the new version
// all the same.
TEST_F(HandoverTest, TheUpdatedProgramKnowsItselfByItsBytesNotItsFileName) {
    // The stage-two file is still in use: the updated program waits for it.
    const fs::path stage_two = working_folder() / "moskeldemo";
    fs::create_directories(working_folder());
    fs::permissions(working_folder(), fs::perms::owner_all, fs::perm_options::replace);
    fs::copy_file(UPDATE_AGENT_NEW, stage_two);
    fs::copy_file(UPDATE_AGENT_NEW, installed_, fs::copy_options::overwrite_existing);
    std::unique_ptr<qv::test::PeerProcess> busy;
    {
        using qv::test::ScopedEnvironment;
        const fs::path other_home = scratch_.path() / "busy";
        fs::create_directories(other_home / "run");
        fs::permissions(other_home / "run", fs::perms::owner_all, fs::perm_options::replace);
        const ScopedEnvironment home("TEVRIN_TEST_AGENT_HOME", other_home.string());
        const ScopedEnvironment runtime("XDG_RUNTIME_DIR", (other_home / "run").string());
        const ScopedEnvironment primary("TEVRIN_TEST_UPDATE_DEFAULT", test::closed_location());
        const ScopedEnvironment fallback("TEVRIN_TEST_UPDATE_FALLBACK", test::closed_location());
        const ScopedEnvironment cache("XDG_CACHE_HOME", (other_home / "cache").string());
        const ScopedEnvironment run_time("TEVRIN_TEST_AGENT_RUN_MS", "60000");
        busy = std::make_unique<qv::test::PeerProcess>(std::vector<std::string>{stage_two});
    }
    while_running_ = [&] {
        ASSERT_TRUE(qv::test::eventually(
            [&] { return count("Program running: " + stage_two.string()) > 0; },
            std::chrono::seconds(30), std::chrono::milliseconds(5)))
            << log_text();
        // The other update's rename.
        const fs::path copy = install_ / ".other-update";
        fs::copy_file(UPDATE_AGENT_NEW, copy);
        fs::rename(copy, installed_);
        busy.reset();
    };

    run(test::closed_location(), test::closed_location(), 1, "startup",
        {installed_.string(), "--update-complete", stage_two.string()});

    EXPECT_THAT(messages_of(old_pid_), Contains("Update complete.")) << log_text();
    EXPECT_THAT(log_text(), Not(HasSubstr("is not the new version")));
    EXPECT_THAT(working_files(), IsEmpty());
}

// Starts 10 ms apart while an update hands over: every one finds an instance
// and ends, as a second start does; only one update runs.
TEST_F(HandoverTest, StartsDuringTheHandOverFindAnInstance) {
    const DownloadServer server;
    server.publish_version("1.14.2");
    server.publish_archive("1.14.2", UPDATE_ARCHIVE);
    // The updated program runs on while the starts come.
    environment_["TEVRIN_TEST_AGENT_RUN_MS"] = "3000";
    std::vector<pid_t> starts;
    while_running_ = [&] {
        // From the moment the first holds the role until the updated program
        // does.
        qv::test::eventually([&] { return process_of("Version: 1.14.1").has_value(); },
                             std::chrono::seconds(10), std::chrono::milliseconds(1));
        // Bounded, so that the starts do not slow the hand-over down for ever.
        constexpr std::size_t kMostStarts = 150;
        while (starts.size() < kMostStarts &&
               (starts.size() % 10 != 0 || count("Update complete.") == 0)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            starts.push_back(qv::test::detail::spawn({installed_.string()}, STDIN_FILENO,
                                                     STDOUT_FILENO, STDERR_FILENO));
        }
        extra_exits_ = static_cast<int>(starts.size());
    };

    run_agent(server.location(), test::closed_location(), 3);

    EXPECT_EQ(count("Update required from default location"), 1) << log_text();
    EXPECT_EQ(count("Update complete."), 1) << log_text();
    for (const pid_t pid : starts) {
        EXPECT_THAT(messages_of(pid), Contains("MoskelDemo already running, aborting.."))
            << pid << "\n"
            << log_text();
    }
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/moskel/windows/update.json",
                                        "/moskel/windows/1.14.2/MoskelDemoUpdate.zip"}));
}

// A process of the hand-over killed at any point, and the user starts the
// agent again: it runs, the installed program is one version or the other
// whole, and what the broken update left goes.
TEST_F(HandoverTest, AStartAfterAKilledUpdateRunsAndRemovesWhatItLeft) {
    struct Case {
        const char* what;
        std::string killed_at;  // the first message of the process that is killed
    };
    const std::vector<Case> cases = {
        {"the old program while it hands over", "Update required from default location"},
        {"stage two", "Update stage one, argument: "},
        {"the updated program", "Update complete."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home_ / "agent.log");
        fs::remove_all(home_ / "tevrin.db");
        fs::remove_all(cache_);
        fs::copy_file(UPDATE_AGENT_OLD, installed_, fs::copy_options::overwrite_existing);
        const DownloadServer server;
        server.publish_version("1.14.2");
        server.publish_archive("1.14.2", UPDATE_ARCHIVE);
        pid_t killed = 0;
        while_running_ = [&] {
            qv::test::eventually(
                [&] {
                    const std::optional<pid_t> pid = process_of(c.killed_at);
                    if (pid) {
                        ::kill(*pid, SIGKILL);
                        killed = *pid;
                    }
                    return pid.has_value();
                },
                std::chrono::seconds(30), std::chrono::milliseconds(1));
        };
        environment_["TEVRIN_TEST_AGENT_RUN_MS"] = "5000";
        start(server.location(), test::closed_location(), "startup", {installed_.string()});
        ASSERT_NE(killed, 0) << log_text();
        // Whatever of the chain was not killed ends by itself.
        EXPECT_TRUE(qv::test::eventually([&] { return all_ended(); }, std::chrono::seconds(60),
                                         std::chrono::milliseconds(20)))
            << log_text();
        old_.reset();

        // What a stage killed half-way may leave, planted where it would be.
        const std::string megabytes(5 << 20, 'x');
        qv::test::write_file(install_ / ".moskeldemo.update-Ab12Cd", megabytes);
        fs::create_directories(working_folder() / "moskeldemo.unpack-Ef34Gh");
        fs::permissions(working_folder(), fs::perms::owner_all, fs::perm_options::replace);
        qv::test::write_file(working_folder() / "MoskelDemoUpdate.zip", megabytes);

        const fs::path killed_log = scratch_.path() / "killed.log";
        fs::rename(home_ / "agent.log", killed_log);
        environment_.erase("TEVRIN_TEST_AGENT_RUN_MS");
        while_running_ = nullptr;
        run_agent(test::closed_location(), test::closed_location(), 1);

        EXPECT_THAT(messages_of(old_pid_), Contains("Listening on port " + std::to_string(port_)))
            << qv::test::read_file(killed_log) << log_text();
        EXPECT_TRUE(qv::test::same_contents(installed_, UPDATE_AGENT_OLD) ||
                    qv::test::same_contents(installed_, UPDATE_AGENT_NEW));
        EXPECT_THAT(installed_files(), ElementsAre("moskeldemo"));
        EXPECT_THAT(working_files(), IsEmpty());
    }
}

}  // namespace
}  // namespace qv::update
