#include "platform/system/process_start.hpp"

#include "platform/system/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace qv::platform {
namespace {

// posix_spawn's two attribute objects, destroyed on every way out.
class SpawnSettings {
public:
    SpawnSettings() {
        check(::posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
        if (const int error = ::posix_spawnattr_init(&attributes_); error != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
        }
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }

    // `passed`, when not negative, becomes the child's descriptor 3.
    void detach(int passed) {
        int first_closed = 3;
        if (passed >= 0) {
            check(::posix_spawn_file_actions_adddup2(&actions_, passed, 3),
                  "posix_spawn_file_actions_adddup2");
            first_closed = 4;
        }
        // Asio and other libraries open sockets without close-on-exec: closing
        // everything above the standard streams is the only way to be sure that
        // no listening port or file outlives the caller in the child.
        check(::posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed),
              "posix_spawn_file_actions_addclosefrom_np");
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        check(::posix_spawnattr_setsigmask(&attributes_, &none), "posix_spawnattr_setsigmask");
        check(::posix_spawnattr_setsigdefault(&attributes_, &all), "posix_spawnattr_setsigdefault");
        check(::posix_spawnattr_setflags(
                  &attributes_, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETSIGDEF)),
              "posix_spawnattr_setflags");
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    static void check(int error, const char* call) {
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), call);
        }
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

void reap_when_done(pid_t child) {
    try {
        std::thread([child] {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child then stays a zombie until this process
        // ends, which costs a process-table entry and nothing else.
    }
}

pid_t start_detached_process(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments) {
    return start_detached_process(program, arguments, DetachedStartExtras{});
}

pid_t start_detached_process(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments,
                             const DetachedStartExtras& extras) {
    // Above every descriptor the child gets, so that putting it at 3 cannot
    // overwrite another one on the way.
    UniqueFd passed;
    if (extras.descriptor >= 0) {
        passed.reset(::fcntl(extras.descriptor, F_DUPFD_CLOEXEC, 10));
        if (!passed) {
            throw std::system_error(errno, std::generic_category(), "fcntl F_DUPFD_CLOEXEC");
        }
    }
    SpawnSettings settings;
    settings.detach(passed.get());

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    std::vector<std::string> copies(arguments);
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> added(extras.environment);
    std::vector<char*> envp;
    for (std::string& entry : added) {
        envp.push_back(entry.data());
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool replaced =
            std::any_of(added.begin(), added.end(), [&text](const std::string& mine) {
                const std::size_t name = mine.find('=');
                return text.size() > name && text.compare(0, name + 1, mine, 0, name + 1) == 0;
            });
        if (!replaced) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(nullptr);

    pid_t child = 0;
    const int error = ::posix_spawnp(&child, program_text.c_str(), settings.actions(),
                                     settings.attributes(), argv.data(), envp.data());
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot start " + program_text);
    }
    if (extras.reap) {
        reap_when_done(child);
    }
    return child;
}

}  // namespace qv::platform
