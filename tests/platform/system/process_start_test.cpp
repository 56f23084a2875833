#include "platform/system/process_start.hpp"

#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/free_port.hpp"
#include "support/scratch_directory.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kProbe = TEVRIN_TEST_DATA_DIR "/process_probe.py";

// A listening socket on 127.0.0.1 opened the way Asio opens one: without
// close-on-exec, so only the start itself can keep it from the child.
class InheritableListener {
public:
    InheritableListener()
        : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)),
          port_(qv::test::listen_on_loopback(descriptor_)) {}
    ~InheritableListener() { close(); }

    int descriptor() const { return descriptor_; }
    unsigned short port() const { return port_; }
    void close() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }

private:
    int descriptor_;
    unsigned short port_;
};

// Whether this process can listen on the port again, as a new agent would.
bool can_listen_on(unsigned short port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(probe, 4) == 0;
    ::close(probe);
    return bound;
}

std::string wait_for_file(const fs::path& path) {
    qv::test::eventually([&] { return fs::exists(path); }, std::chrono::seconds(20),
                         std::chrono::milliseconds(20));
    return qv::test::read_file(path);
}

TEST(ProcessStart, ChildGetsItsArgumentsAsTheyAreAndNoneOfTheCallersDescriptors) {
    qv::test::ScratchDirectory folder;
    InheritableListener listener;
    const int file = ::open((folder / "open-file").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    // A signal blocked in the starting thread stays blocked in a child that
    // inherits the mask, where it would never arrive.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);

    const std::vector<std::string> arguments = {
        "--update-stage-one-json",
        R"({"callingExecutable":"/a b/c","callingProcessId":1})",
        "two  spaces",
        "'single' \"double\" \\ $HOME `id` ; | &",
        "",
        "Zürich"};
    std::vector<std::string> with_output{kProbe, folder / "report.json"};
    with_output.insert(with_output.end(), arguments.begin(), arguments.end());
    const auto started = Clock::now();
    const pid_t child = qv::platform::start_detached_process(
        "python3", std::vector<std::string>(with_output.begin(), with_output.end()));
    // Not waited for: the probe lives on for many seconds.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);

    const std::string report = wait_for_file(folder / "report.json");
    std::string expected_arguments;
    for (const std::string& argument : arguments) {
        expected_arguments += argument + '\0';
    }
    EXPECT_EQ(qv::test::read_file(folder / "report.json.arguments"), expected_arguments);
    EXPECT_NE(report.find("\"descriptors\": []"), std::string::npos) << report;
    EXPECT_NE(report.find("\"session_leader\": true"), std::string::npos) << report;
    EXPECT_NE(report.find("\"blocked\": \"0000000000000000\""), std::string::npos) << report;

    // With the caller's socket closed, nothing holds the port any more, though
    // the child still runs.
    listener.close();
    ::close(file);
    EXPECT_TRUE(can_listen_on(listener.port()));
    EXPECT_EQ(::kill(child, 0), 0);
    ::kill(child, SIGKILL);
}

TEST(ProcessStart, FailuresToStartAreReported) {
    qv::test::ScratchDirectory folder;
    qv::test::write_file(folder / "not-runnable", "#!/bin/sh\n");
    qv::test::write_file(folder / "no-program", "just text");
    fs::permissions(folder / "no-program", fs::perms::owner_all);
    struct Case {
        std::string program;
        std::errc error;
    };
    const std::vector<Case> cases = {
        {folder / "missing", std::errc::no_such_file_or_directory},
        {"no-such-program-in-path", std::errc::no_such_file_or_directory},
        {folder / "not-runnable", std::errc::permission_denied},
        {folder.path().string(), std::errc::permission_denied},
        {folder / "no-program", std::errc::executable_format_error},
    };
    for (const Case& c : cases) {
        try {
            qv::platform::start_detached_process(c.program, {});
            ADD_FAILURE() << "started " << c.program;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(c.error)) << c.program;
            EXPECT_NE(std::string(error.what()).find(c.program), std::string::npos) << error.what();
        }
    }
}

}  // namespace
