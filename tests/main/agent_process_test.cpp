#include "agent_process.hpp"
#include "update_hosts.hpp"

#include "client_api/simulator_log.hpp"
#include "core/encoding.hpp"
#include "main/entry.hpp"
#include "platform/system/owned_folder.hpp"
#include "simulator/auth_service.hpp"
#include "support/eventually.hpp"
#include "support/network_namespace.hpp"
#include "support/recording_http_server.hpp"
#include "support/tcp_sockets.hpp"
#include "ui/product_setting.hpp"
#include "web/server/loopback_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tevrin::test::AgentEnvironment;
using tevrin::test::AgentProcess;

std::string get(unsigned short port, const std::string& target) {
    qv::web::test::LoopbackClient client(port);
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return client.read_body();
}

std::string tevrin_uri(const std::string& path) {
    return "tevrin:" + qv::base64_encode(path);
}

// The first port of `candidates` that no socket holds, probed as the program
// binds (with address reuse, so a port that only lingers in TIME_WAIT is free).
unsigned short first_free(const std::vector<std::uint16_t>& candidates) {
    for (const std::uint16_t port : candidates) {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool bound =
            ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(descriptor);
        if (bound) {
            return port;
        }
    }
    throw std::runtime_error("every port of the list is taken");
}

// Another agent on this machine (the developer's own, another user's, a test's
// beside this one) may hold an agent's ports, or take or free one at any
// moment. A test whose claim is about the ports moves, with what it starts from
// then on, to a network of its own where it can, in which nothing else holds
// them; true when it is there.
bool in_own_network() {
    static const bool own = qv::test::enter_own_network_namespace();
    return own;
}

// The ports the program takes when it starts now.
struct Ports {
    unsigned short plain;
    unsigned short tls;
};

Ports first_free_ports() {
    in_own_network();
    const settings::ProductSetting edition;
    return {first_free(edition.plain_server_ports()), first_free(edition.tls_server_ports())};
}

// A port taken without listening: the agent cannot bind it, and a connection to
// it is refused as if nobody were there. Bound without address reuse, or the
// agent's bind (which reuses) would share it; so it waits out connections of
// earlier tests that linger on the port in TIME_WAIT.
class BoundPort {
public:
    explicit BoundPort(unsigned short port) : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const auto give_up = std::chrono::steady_clock::now() + 90s;
        while (::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (errno != EADDRINUSE || std::chrono::steady_clock::now() > give_up) {
                throw std::runtime_error("port " + std::to_string(port) + " is taken");
            }
            std::this_thread::sleep_for(200ms);
        }
    }
    ~BoundPort() { ::close(descriptor_); }
    BoundPort(const BoundPort&) = delete;
    BoundPort& operator=(const BoundPort&) = delete;

private:
    int descriptor_;
};

constexpr const char* kCannotStart = "moskeldemo: cannot start: ";

// What a folder holds: every regular file below it with its mode and content.
struct FolderSnapshot {
    explicit FolderSnapshot(std::filesystem::path taken) : folder(std::move(taken)) {
        if (!std::filesystem::exists(folder)) {
            return;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            struct stat status {};
            if (entry.is_regular_file() && ::stat(entry.path().c_str(), &status) == 0) {
                files[entry.path()] = std::to_string(status.st_mode & 07777) + " " +
                                      qv::test::read_file(entry.path());
            }
        }
    }
    std::filesystem::path folder;
    std::map<std::filesystem::path, std::string> files;
};

// The files every start writes once it has its data folder, whatever happens
// then: the single-instance lock and the log.
bool made_by_every_start(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    return name.rfind("TevrinRunningMutex_", 0) == 0 || name.rfind("moskeldemo.", 0) == 0;
}

// What the person who started it is told: one line naming what failed and
// where, and a failed exit. The files it found stay as they were, their modes
// too, and it made none but the lock and the log.
void expect_a_failed_start(AgentProcess& agent, const std::vector<std::string>& told,
                           const std::optional<FolderSnapshot>& before) {
    EXPECT_EQ(agent.exit_code(10s), 1);
    const std::string output = agent.output();
    EXPECT_EQ(output.rfind(kCannotStart, 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    for (const std::string& part : told) {
        EXPECT_NE(output.find(part), std::string::npos) << part << " in " << output;
    }
    if (!before) {
        return;
    }
    const FolderSnapshot after(before->folder);
    for (const auto& [path, found] : before->files) {
        if (made_by_every_start(path)) {
            continue;
        }
        const auto now = after.files.find(path);
        EXPECT_TRUE(now != after.files.end() && now->second == found) << path << " changed";
    }
    for (const auto& [path, found] : after.files) {
        EXPECT_TRUE(before->files.count(path) != 0 || made_by_every_start(path))
            << path << " was made";
    }
}

// Each signal that asks a program to end (a kill, Ctrl-C, a closed terminal)
// ends it in order, and its log says which one did.
TEST(AgentProcess, HeadlessItListensPrintsWhereAndEndsCleanlyOnEachSignal) {
    for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"},
                                       std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        AgentEnvironment environment;
        const Ports expected = first_free_ports();
        AgentProcess agent;
        const auto listening = agent.wait_until_listening();
        EXPECT_EQ(listening.plain_port, expected.plain);
        EXPECT_EQ(listening.tls_port, expected.tls);
        EXPECT_EQ(listening.mode, "no display: running headless");
        EXPECT_EQ(get(listening.plain_port, "/api/1/status.json"), R"({"statusCode":200})");
        const std::string page = listening.settings_url.substr(listening.settings_url.find('/', 7));
        EXPECT_NE(get(listening.plain_port, page).find("proxyHost"), std::string::npos) << page;

        const auto start = std::chrono::steady_clock::now();
        agent.signal(number);
        EXPECT_EQ(agent.exit_code(2s), 0) << agent.output();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        if (in_own_network()) {
            EXPECT_EQ(qv::web::test::LoopbackClient::connect_error(listening.plain_port),
                      ECONNREFUSED);
        }
        const std::string log = environment.log();
        EXPECT_NE(log.find("INFO    Version: 1.14.1"), std::string::npos) << log;
        std::vector<std::string> why = environment.log_lines_of(agent.pid());
        std::erase_if(why, [](const std::string& line) {
            return !line.ends_with(": the program ends") || line.find("Update check") != line.npos;
        });
        ASSERT_EQ(why.size(), 1u) << log;
        EXPECT_TRUE(
            why[0].ends_with(std::string("INFO    Signal ") + name + " received: the program ends"))
            << why[0];
    }
}

// GLib and GIO (a dozen libraries, two megabytes) serve Bluetooth and the
// desktop only; the idle headless agent, which has used neither, maps none.
TEST(AgentProcess, HeadlessItLoadsNoGlibUntilBluetoothIsAskedAbout) {
    AgentEnvironment environment;
    AgentProcess agent;
    const auto listening = agent.wait_until_listening();
    EXPECT_EQ(get(listening.plain_port, "/api/1/status.json"), R"({"statusCode":200})");
    const std::string maps = qv::test::read_file("/proc/" + std::to_string(agent.pid()) + "/maps");
    ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
    for (const char* library : {"libglib-2.0", "libgobject-2.0", "libgio-2.0"}) {
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }
}

TEST(AgentProcess, ASecondPlainStartLogsThatOneRunsAndEndsWithZero) {
    AgentEnvironment environment;
    AgentProcess first;
    const auto listening = first.wait_until_listening();
    AgentProcess second;
    EXPECT_EQ(second.exit_code(10s), 0);
    const auto lines = environment.log_lines_of(second.pid());
    ASSERT_EQ(lines.size(), 1u) << environment.log();
    EXPECT_NE(lines[0].find("INFO    MoskelDemo already running, aborting.."), std::string::npos);
    EXPECT_EQ(second.output(), "MoskelDemo already running, aborting..\n");
    EXPECT_EQ(get(listening.plain_port, "/api/2/status.json"), R"({"statusCode":200})");
}

// One agent per data folder, whatever the environment of each start: one from
// the desktop (with a runtime folder) and one from a shell without it (su -,
// ssh, cron) meet at the lock in the data folder itself, and a link given to
// the second reaches the first.
TEST(AgentProcess, ASecondStartFindsTheFirstWhateverItsEnvironment) {
    for (const bool first_has_runtime : {true, false}) {
        SCOPED_TRACE(first_has_runtime ? "the second without a runtime folder"
                                       : "the first without a runtime folder");
        AgentEnvironment environment;
        std::optional<AgentProcess> first;
        {
            std::optional<qv::test::ScopedEnvironment> no_runtime;
            if (!first_has_runtime) {
                no_runtime.emplace("XDG_RUNTIME_DIR", std::nullopt);
            }
            first.emplace();
        }
        const auto listening = first->wait_until_listening();

        std::optional<qv::test::ScopedEnvironment> no_runtime;
        if (first_has_runtime) {
            no_runtime.emplace("XDG_RUNTIME_DIR", std::nullopt);
        }
        const qv::test::ScopedEnvironment cache("XDG_CACHE_HOME", environment.folder() / "cache");
        AgentProcess second;
        EXPECT_EQ(second.exit_code(10s), 0);
        EXPECT_EQ(second.output(), "MoskelDemo already running, aborting..\n");
        AgentProcess link({tevrin_uri("/api/2/status.json")});
        EXPECT_EQ(link.exit_code(10s), 0);
        EXPECT_TRUE(environment.log_lines_of(link.pid()).empty()) << environment.log();
        EXPECT_EQ(get(listening.plain_port, "/api/2/status.json"), R"({"statusCode":200})");
    }
}

// A lock that cannot be had in the data folder ends the start, and says why;
// what stands at its name is left alone.
TEST(AgentProcess, ALockThatCannotBeHadEndsTheStart) {
    AgentEnvironment environment;
    const std::filesystem::path data = environment.folder() / "local/MoskelDemo";
    std::filesystem::create_directories(data);
    std::filesystem::create_symlink(environment.folder() / "elsewhere",
                                    data / tevrin::running_mutex_name());
    AgentProcess refused;
    expect_a_failed_start(refused,
                          {"cannot take the lock " + (data / tevrin::running_mutex_name()).string(),
                           "a link stands at its name"},
                          std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(environment.folder() / "elsewhere"));
}

// The first instance listens on the fourth port of its list; the URI handed to
// a second start reaches it there, as a call of the local API that contacts the
// service. The second process writes nothing to the log they share.
TEST(AgentProcess, ATevrinUriReachesTheRunningInstanceOnALaterPort) {
    // The hand-off goes to the first port of the list where something listens,
    // which on a machine where another agent (another user's) holds one of the
    // first ports is that agent, as it should be: the test takes a network of
    // its own where it can, and needs the first ports free where it cannot.
    const std::vector<std::uint16_t> ports = settings::ProductSetting().plain_server_ports();
    if (!qv::test::enter_own_network_namespace() &&
        std::any_of(ports.begin(), ports.begin() + 3, [](std::uint16_t port) {
            return qv::web::test::LoopbackClient::connect_error(port) == 0;
        })) {
        GTEST_SKIP() << "one of the first three ports has a listener, and no network namespace "
                        "can be made";
    }
    AgentEnvironment environment;
    qv::test::AuthServiceSimulator simulator;
    const BoundPort a(ports[0]), b(ports[1]), c(ports[2]);
    const unsigned short expected = first_free(ports);
    AgentProcess first;
    EXPECT_EQ(first.wait_until_listening().plain_port, expected);

    simulator.plan(R"([{}, {"data": {}}])");
    AgentProcess second({tevrin_uri("/api/2/associate.json?api=" + simulator.base_uri() +
                                    "&customerId=c-1&sessionId=s-1")});
    EXPECT_EQ(second.exit_code(20s), 0);
    std::vector<std::string> endpoints;
    for (const auto& request : qv::test::parse_simulator_log(simulator.log())) {
        endpoints.push_back(request.endpoint + " " + request.kind);
    }
    EXPECT_EQ(endpoints, (std::vector<std::string>{"associate handshake", "associate data"}));
    EXPECT_TRUE(environment.log_lines_of(second.pid()).empty()) << environment.log();
}

// Appended to "http://127.0.0.1:<port>", a decoded "@127.0.0.2:<p>/x" would make
// the loopback address user information and send the request to 127.0.0.2.
TEST(AgentProcess, AUriThatIsNotAPathSendsNothing) {
    AgentEnvironment environment;
    qv::test::RecordingHttpServer elsewhere("127.0.0.2");
    AgentProcess first;
    first.wait_until_listening();
    const std::string elsewhere_path = "@127.0.0.2:" + std::to_string(elsewhere.port()) + "/x";
    // A longer scheme word still takes the hand-off path, and sends nothing.
    for (const std::string& argument : {tevrin_uri(elsewhere_path), tevrin_uri("127.0.0.2/x"),
                                        "tevrinx:" + qv::base64_encode("/api/2/status.json")}) {
        AgentProcess second({argument});
        EXPECT_EQ(second.exit_code(10s), 0) << argument;
        EXPECT_TRUE(environment.log_lines_of(second.pid()).empty()) << argument;
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

// The update's processes run while the old one still holds the name.
TEST(AgentProcess, AnUpdateSwitchRunsTheProgramBesideTheRunningOne) {
    AgentEnvironment environment;
    AgentProcess first;
    first.wait_until_listening();
    const Ports expected = first_free_ports();
    AgentProcess updated({"--update-complete", environment.folder() / "no-such-stage-two"});
    const auto listening = updated.wait_until_listening();
    EXPECT_EQ(listening.plain_port, expected.plain);
    EXPECT_EQ(listening.tls_port, expected.tls);
    updated.signal(SIGTERM);
    EXPECT_EQ(updated.exit_code(5s), 0);
    const auto lines = environment.log_lines_of(updated.pid());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Version: 1.14.1"), std::string::npos);
    // Nothing was updated, so nothing says so.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("Update complete."), std::string::npos) << line;
    }
}

// "--update" without its path runs stage two, which refuses the empty path; the
// program ends without a window or a server, and says it failed.
TEST(AgentProcess, TheUpdateSwitchWithoutAPathEndsWithoutRunning) {
    AgentEnvironment environment;
    AgentProcess stage_two({"--update"});
    EXPECT_EQ(stage_two.exit_code(10s), 1);
    EXPECT_EQ(stage_two.output().find("local API"), std::string::npos) << stage_two.output();
    EXPECT_EQ(stage_two.output().rfind("moskeldemo: cannot start: ", 0), 0u) << stage_two.output();
    EXPECT_NE(environment.log().find("FATAL   Cannot start: "), std::string::npos);
}

TEST(AgentProcess, AFirstStartWithAUriOrTheInstallSwitchRunsNormally) {
    AgentEnvironment environment;
    const Ports expected = first_free_ports();
    AgentProcess first({"--install-complete", tevrin_uri("/api/2/status.json")});
    EXPECT_EQ(first.wait_until_listening().plain_port, expected.plain);
    first.signal(SIGTERM);
    EXPECT_EQ(first.exit_code(5s), 0);
    EXPECT_NE(environment.log().find("INFO    Installation complete"), std::string::npos);
}

// Whatever ends the start, the data folder, the store or the environment, is
// said in one line with a failed exit, and in the log when there is one by
// then; the user's files stay as they were.
TEST(AgentProcess, WhateverEndsTheStartIsSaidInOneLineWithAFailedExit) {
    using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path& data)> prepare;
        Environment environment;
        std::vector<std::string> told;
        bool logged;
    } cases[] = {
        {"a file where the data folder goes",
         [](const std::filesystem::path& data) { qv::test::write_file(data, "mine"); },
         {},
         {"cannot make the data folder", "local/MoskelDemo is a file, not a folder"},
         false},
        {"no home folder and no XDG folders",
         [](const std::filesystem::path&) {},
         {{"TEVRIN_LOCAL_APP_DATA", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt},
          {"HOME", std::nullopt}},
         {"no folder for the user's data", "XDG_DATA_HOME", "HOME"},
         false},
        {"a damaged store",
         [](const std::filesystem::path& data) {
             std::filesystem::create_directory(data);
             std::string junk;
             for (int i = 0; i < 4096; ++i) {
                 junk += static_cast<char>((i * 7919) % 251);
             }
             qv::test::write_file(data / "tevrin.db", junk);
         },
         {},
         {"the store ", "local/MoskelDemo/tevrin.db is damaged", "move it aside"},
         true},
        {"another program's database",
         [](const std::filesystem::path& data) {
             std::filesystem::create_directory(data);
             ASSERT_EQ(qv::test::run_peer({"sqlite3", data / "tevrin.db"},
                                          "CREATE TABLE notes (x); INSERT INTO notes VALUES (1);")
                           .exit_code,
                       0);
             // Not the agent's: its mode is not the agent's to tighten.
             std::filesystem::permissions(data / "tevrin.db", std::filesystem::perms(0644));
         },
         {},
         {"local/MoskelDemo/tevrin.db is damaged or is not this program's", "move it aside"},
         true},
        {"a store damaged past its first page",
         [](const std::filesystem::path& data) {
             {
                 AgentProcess first;
                 first.wait_until_listening();
                 first.signal(SIGTERM);
                 ASSERT_EQ(first.exit_code(10s), 0);
             }
             std::string store = qv::test::read_file(data / "tevrin.db");
             ASSERT_GT(store.size(), 4096u);
             for (std::size_t at = 4096; at < store.size(); ++at) {
                 store[at] = static_cast<char>(at * 131);
             }
             qv::test::write_file(data / "tevrin.db", store);
         },
         {},
         {"local/MoskelDemo/tevrin.db is damaged", "move it aside"},
         true},
        {"a folder where the store goes",
         [](const std::filesystem::path& data) {
             std::filesystem::create_directories(data / "tevrin.db");
         },
         {},
         {"local/MoskelDemo/tevrin.db is not a file", "move it aside"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentEnvironment environment;
        const std::filesystem::path data = environment.folder() / "local/MoskelDemo";
        std::filesystem::create_directories(data.parent_path());
        c.prepare(data);
        std::vector<std::unique_ptr<qv::test::ScopedEnvironment>> variables;
        for (const auto& [name, value] : c.environment) {
            variables.push_back(std::make_unique<qv::test::ScopedEnvironment>(name, value));
        }
        const FolderSnapshot before(environment.folder() / "local");
        AgentProcess agent;
        expect_a_failed_start(agent, c.told, before);
        if (c.logged) {
            std::string reason = agent.output().substr(std::string(kCannotStart).size());
            reason.pop_back();
            EXPECT_NE(environment.log().find("FATAL   Cannot start: " + reason), std::string::npos)
                << environment.log();
        }
    }
}

// Every variable the agent reads that holds what it cannot take ends the start
// before anything is made: one line names the variable, at once, whatever
// stands at a registry file's name (a FIFO nobody writes would hold a reader
// for ever, /dev/zero hands out bytes without end).
TEST(AgentProcess, AVariableItCannotTakeEndsTheStartNamingIt) {
    const struct {
        const char* name;
        const char* value;  // "@" stands for the test's scratch folder
    } cases[] = {
        {"TEVRIN_CODE_PAGE", "abc"},
        {"TEVRIN_CODE_PAGE", "0"},
        {"TEVRIN_CODE_PAGE", ""},
        {"TEVRIN_USER_WAIT_SECONDS", "abc"},
        {"TEVRIN_USER_WAIT_SECONDS", "0"},
        {"TEVRIN_USER_WAIT_SECONDS", "-5"},
        {"TEVRIN_LOCAL_APP_DATA", "local"},
        {"TEVRIN_LOCAL_APP_DATA", ""},
        {"TEVRIN_COMMON_APP_DATA", "./common"},
        {"TEVRIN_COMMON_APP_DATA", ""},
        {"TEVRIN_REGISTRY_FILE", "@/fifo"},
        {"TEVRIN_REGISTRY_FILE", "/dev/zero"},
        {"TEVRIN_REGISTRY_FILE", "@"},
        {"TEVRIN_REGISTRY_FILE", "@/large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        AgentEnvironment environment;
        const std::filesystem::path folder = environment.folder().path();
        ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
        qv::test::write_file(folder / "large", std::string(2 << 20, '#'));
        std::string value = c.value;
        if (!value.empty() && value[0] == '@') {
            value = folder.string() + value.substr(1);
        }
        const qv::test::ScopedEnvironment variable(c.name, value);
        const FolderSnapshot before(folder);
        const auto start = std::chrono::steady_clock::now();
        AgentProcess agent;
        expect_a_failed_start(agent, {c.name}, before);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_FALSE(std::filesystem::exists(folder / "local/MoskelDemo/tevrin.db"));
    }
}

// A start that finds every port of either list taken ends before it makes or
// writes the store.
TEST(AgentProcess, AStartWithNoFreePortLeavesNoStore) {
    if (!in_own_network()) {
        GTEST_SKIP() << "the ports can be taken only in a network of the test's own";
    }
    AgentEnvironment environment;
    const settings::ProductSetting edition;
    for (const bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain ports taken" : "TLS ports taken");
        std::vector<std::unique_ptr<BoundPort>> taken;
        for (const unsigned short port :
             plain ? edition.plain_server_ports() : edition.tls_server_ports()) {
            taken.push_back(std::make_unique<BoundPort>(port));
        }
        const FolderSnapshot before(environment.folder().path());
        AgentProcess agent;
        expect_a_failed_start(agent, {"no free port on 127.0.0.1"}, before);
        EXPECT_FALSE(std::filesystem::exists(environment.folder() / "local/MoskelDemo/tevrin.db"));
    }
}

// Missing data folders, the XDG ones above the agent's own included, are made
// for the user alone even under a umask that takes nothing away; a relative
// XDG folder is passed over, as the XDG rules have it.
TEST(AgentProcess, MissingDataFoldersAreMadePrivateWhateverTheUmask) {
    AgentEnvironment environment;
    const std::filesystem::path home = environment.folder() / "home";
    const std::filesystem::path state = environment.folder() / "state";
    const qv::test::ScopedEnvironment local("TEVRIN_LOCAL_APP_DATA", std::nullopt);
    const qv::test::ScopedEnvironment xdg("XDG_DATA_HOME", "relative/data");
    const qv::test::ScopedEnvironment home_variable("HOME", home.string());
    const qv::test::ScopedEnvironment common("TEVRIN_COMMON_APP_DATA", (state / "deeper").string());
    const mode_t umask_before = ::umask(0);
    AgentProcess agent;
    ::umask(umask_before);
    agent.wait_until_listening();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.exit_code(10s), 0) << agent.output();
    for (const std::filesystem::path& folder :
         {home, home / ".local", home / ".local/share", home / ".local/share/MoskelDemo", state,
          state / "deeper", state / "deeper/MoskelDemo"}) {
        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    }
    EXPECT_FALSE(std::filesystem::exists("relative")) << std::filesystem::current_path();
}

// SQLite names the database whichever of its files it failed to open: the
// line names the file at fault. The journal is made another user's inside a
// user namespace, where even root may not write a file of an unmapped user.
TEST(AgentProcess, AStoreFileOfAnotherUserIsNamed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    AgentEnvironment environment;
    const std::filesystem::path data = environment.folder() / "local/MoskelDemo";
    {
        AgentProcess first;
        first.wait_until_listening();
        first.signal(SIGTERM);
        ASSERT_EQ(first.exit_code(10s), 0);
    }
    const std::filesystem::path journal = data / "tevrin.db-journal";
    qv::test::write_file(journal, std::string(4096, 'j'));
    ASSERT_EQ(::chown(journal.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
    const FolderSnapshot before(environment.folder() / "local");
    AgentProcess agent({"-r", TEVRIN_AGENT}, "unshare");
    ASSERT_TRUE(agent.exit_code(10s));
    if (agent.output().rfind("unshare: ", 0) == 0) {
        GTEST_SKIP() << "no user namespace: " << agent.output();
    }
    expect_a_failed_start(agent, {journal.string(), "this user cannot write it"}, before);
}

// A data folder on a file system that is full, or mounted read-only: the agent
// runs in a mount namespace of its own (inside a user namespace where the test
// may not make one otherwise), its data on a small file system made there.
TEST(AgentProcess, AFullOrReadOnlyDataFolderEndsTheStartWithOneLine) {
    const struct {
        const char* name;
        std::string prepare;  // a shell command on the new file system, "$1"
        std::vector<std::string> told;
    } cases[] = {
        {"full",
         "head -c 1M /dev/zero > \"$1/filler\" 2>/dev/null;",
         {"database or disk is full", "local/MoskelDemo/tevrin.db"}},
        {"read-only",
         "mkdir -m 700 \"$1/MoskelDemo\" && mount -o remount,ro \"$1\" &&",
         {"local/MoskelDemo/", "Read-only file system"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentEnvironment environment;
        const std::filesystem::path local = environment.folder() / "local";
        std::filesystem::create_directories(local);
        const std::string script =
            "mount -t tmpfs -o size=256k,mode=0700 tmpfs \"$1\" && " + c.prepare + " exec \"$0\"";
        AgentProcess agent(
            {::geteuid() == 0 ? "-m" : "-rm", "sh", "-c", script, TEVRIN_AGENT, local}, "unshare");
        ASSERT_TRUE(agent.exit_code(10s));
        if (agent.output().rfind("unshare: ", 0) == 0 || agent.output().rfind("mount: ", 0) == 0) {
            GTEST_SKIP() << "no mount namespace: " << agent.output();
        }
        expect_a_failed_start(agent, c.told, std::nullopt);
    }
}

// Download locations that accept and never answer, or trickle a byte every two
// seconds, hold neither the start (the local API answers within 3 s, the
// check goes on once the program runs) nor the end (SIGTERM ends the process
// within 2 s while that check waits, and its unfinished download goes).
TEST(AgentProcess, UpdateHostsThatStallOrTrickleHoldNeitherTheStartNorTheEnd) {
    using Behaviour = tevrin::test::SlowUpdateHosts::Behaviour;
    const struct {
        const char* name;
        Behaviour behaviour;
    } cases[] = {
        {"silent", Behaviour::stall},
        {"trickling", Behaviour::trickle},
        {"trickling the archive", Behaviour::trickle_archives},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentEnvironment environment;
        const tevrin::test::SlowUpdateHosts hosts(c.behaviour);
        const int connections = hosts.connections();

        const auto start = std::chrono::steady_clock::now();
        AgentProcess agent;
        const auto listening = agent.wait_until_listening(3s);
        EXPECT_EQ(get(listening.plain_port, "/api/1/status.json"), R"({"statusCode":200})");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

        ASSERT_TRUE(
            qv::test::eventually([&] { return hosts.later_check_under_way(connections); }, 20s))
            << environment.log();
        const auto stop = std::chrono::steady_clock::now();
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.exit_code(5s), 0) << agent.output();
        EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
        EXPECT_FALSE(std::filesystem::exists(hosts.archive()));
        const std::string log = environment.log();
        EXPECT_NE(log.find("Updater exception: "), std::string::npos) << log;
        EXPECT_NE(log.find("The update check goes on once the program runs"), std::string::npos)
            << log;
    }
}

// Ctrl-C on a run from a script: the terminal's SIGINT and the script's
// SIGTERM come together, in either order, and the agent still makes its
// orderly exit.
TEST(AgentProcess, BothSignalsTogetherInEitherOrderEndItInOrder) {
    for (const auto& [first, second] : {std::pair{SIGINT, SIGTERM}, std::pair{SIGTERM, SIGINT}}) {
        SCOPED_TRACE(first == SIGINT ? "SIGINT first" : "SIGTERM first");
        AgentEnvironment environment;
        const bool own_network = in_own_network();
        AgentProcess agent;
        const auto listening = agent.wait_until_listening();
        const auto start = std::chrono::steady_clock::now();
        agent.signal(first);
        agent.signal(second);
        EXPECT_EQ(agent.exit_code(2s), 0) << agent.output();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        // On the machine's loopback another agent may take the port at once.
        if (own_network) {
            EXPECT_EQ(qv::web::test::LoopbackClient::connect_error(listening.plain_port),
                      ECONNREFUSED);
        }
    }
}

// A signal while the start-up update check waits for a host that never
// answers, before the servers bind: the check is given up at once, not waited
// out to its limit (1.5 s), the start ends there in order, and the store opens
// again.
TEST(AgentProcess, ASignalDuringTheStartupUpdateCheckEndsTheStartInOrder) {
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
        AgentEnvironment environment;
        {
            const tevrin::test::SlowUpdateHosts hosts(
                tevrin::test::SlowUpdateHosts::Behaviour::stall);
            AgentProcess agent;
            // Its own connection: an agent of a test beside this one may be
            // reaching for the same port, which its update hosts held before.
            ASSERT_TRUE(qv::test::eventually(
                [&] {
                    return qv::test::connected_to(agent.pid(), hosts.port()) || agent.wait(0ms);
                },
                20s));
            const auto start = std::chrono::steady_clock::now();
            agent.signal(number);
            EXPECT_EQ(agent.exit_code(2s), 0) << agent.output();
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
            EXPECT_FALSE(agent.listening()) << agent.output();
            // Its download was given up; a check cut short by its limit would
            // have been left to go on once the program runs.
            const std::string log = environment.log();
            EXPECT_NE(log.find("Updater exception: "), std::string::npos) << log;
            EXPECT_NE(log.find("given up"), std::string::npos) << log;
            EXPECT_EQ(log.find("The update check goes on once the program runs"), std::string::npos)
                << log;
        }
        AgentProcess again;
        const auto listening = again.wait_until_listening();
        EXPECT_EQ(get(listening.plain_port, "/api/1/status.json"), R"({"statusCode":200})");
        const std::string page = listening.settings_url.substr(listening.settings_url.find('/', 7));
        EXPECT_NE(get(listening.plain_port, page).find("proxyHost"), std::string::npos);
        again.signal(SIGTERM);
        EXPECT_EQ(again.exit_code(5s), 0) << again.output();
        EXPECT_EQ(environment.log().find("FATAL"), std::string::npos) << environment.log();
    }
}

// The icon folders of runs that ended without their exit go at the next start,
// headless or not; a folder a live process holds and other programs' files
// stay.
TEST(AgentProcess, RuntimeFoldersOfEndedRunsGoAtStartAndNothingElse) {
    AgentEnvironment environment;
    const std::filesystem::path run = environment.folder() / "run";
    std::filesystem::create_directory(run / "MoskelDemo-icons-Ab12Cd");
    qv::test::write_file(run / "MoskelDemo-icons-Ab12Cd/tray-0.png", "image");
    const qv::platform::OwnedFolder live(run, "MoskelDemo-icons");
    qv::test::write_file(run / "other-program.pid", "1");
    std::filesystem::create_directory(run / "Other-icons-Ab12Cd");

    AgentProcess agent;
    agent.wait_until_listening();
    EXPECT_FALSE(std::filesystem::exists(run / "MoskelDemo-icons-Ab12Cd"));
    EXPECT_TRUE(std::filesystem::is_directory(live.path()));
    EXPECT_TRUE(std::filesystem::exists(run / "other-program.pid"));
    EXPECT_TRUE(std::filesystem::is_directory(run / "Other-icons-Ab12Cd"));
    EXPECT_NE(environment.log().find("Removed 1 icon folders that earlier runs left"),
              std::string::npos)
        << environment.log();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.exit_code(5s), 0);
}

// A malformed TEVRIN_UPDATE_LOCATIONS is the starter's mistake: one line on
// standard error that names the variable and what is wrong, and a failed exit.
TEST(AgentProcess, AMalformedUpdateLocationsSettingEndsTheStartWithOneLine) {
    const struct {
        const char* value;
        const char* told;
    } cases[] = {
        {"", "needs two locations"},
        {"//127.0.0.1:9/moskel", "needs two locations"},
        {"//a:1/m //b:1/m //c:1/m", "needs two locations"},
        {"//127.0.0.1:9/moskel moskel", "\"moskel\" is not a location"},
        {"//127.0.0.1:99999/moskel //127.0.0.1:9/moskel", "\"//127.0.0.1:99999/moskel\" is not"},
        {"https://127.0.0.1:9/moskel //127.0.0.1:9/moskel",
         "\"https://127.0.0.1:9/moskel\" is not"},
        {"//127.0.0.1:9/moskel //127.0.0.1/moskel", "\"//127.0.0.1/moskel\" is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        AgentEnvironment environment;
        const qv::test::ScopedEnvironment forced("TEVRIN_UPDATE_LOCATIONS", c.value);
        AgentProcess agent;
        EXPECT_EQ(agent.exit_code(10s), 1);
        const std::string output = agent.output();
        EXPECT_EQ(output.rfind("moskeldemo: cannot start: TEVRIN_UPDATE_LOCATIONS", 0), 0u)
            << output;
        EXPECT_NE(output.find(c.told), std::string::npos) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    }
}

}  // namespace
