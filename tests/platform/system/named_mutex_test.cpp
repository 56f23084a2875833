#include "platform/system/named_mutex.hpp"

#include "support/peer_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

using qv::platform::NamedMutex;
using qv::test::ScopedEnvironment;
using qv::test::ScratchDirectory;

const std::string kName = "TevrinRunningMutex_TEST";

TEST(NamedMutex, ExistsWhileAnyHolderLives) {
    ScratchDirectory folder;
    auto first = std::make_unique<NamedMutex>(kName, folder.path());
    EXPECT_EQ(first->path(), folder / kName);
    EXPECT_FALSE(first->already_existed());

    auto second = std::make_unique<NamedMutex>(kName, folder.path());
    EXPECT_TRUE(second->already_existed());

    // The first holder goes, as the old process of an update does: the name stays
    // because the second still holds it.
    first.reset();
    EXPECT_TRUE(NamedMutex(kName, folder.path()).already_existed());

    second.reset();
    EXPECT_FALSE(NamedMutex(kName, folder.path()).already_existed());
}

// What the running holder leaves is read by later starts, replaced by a later
// holder, and gone for the next first holder: a run that was killed before it
// could take its note back misleads nobody.
TEST(NamedMutex, ANoteReachesLaterStartsAndNotTheNextFirstHolder) {
    ScratchDirectory folder;
    {
        NamedMutex running(kName, folder.path());
        EXPECT_EQ(running.note(), "");
        EXPECT_TRUE(running.leave_note("headless 4242"));
        EXPECT_EQ(NamedMutex(kName, folder.path()).note(), "headless 4242");
        NamedMutex updated(kName, folder.path());
        EXPECT_TRUE(updated.leave_note("desktop 7"));
        EXPECT_EQ(running.note(), "desktop 7");
        EXPECT_FALSE(running.leave_note(std::string(65, 'x')));
        EXPECT_EQ(running.note(), "desktop 7");
    }
    EXPECT_EQ(NamedMutex(kName, folder.path()).note(), "");
}

TEST(NamedMutex, DifferentNamesAndFoldersDoNotMeet) {
    ScratchDirectory folder;
    ScratchDirectory other_folder;
    NamedMutex held(kName, folder.path());
    EXPECT_FALSE(NamedMutex(kName + "_other", folder.path()).already_existed());
    EXPECT_FALSE(NamedMutex(kName, other_folder.path()).already_existed());
}

// A program started by the holder must not keep the name alive after the holder
// has gone (an updater's child would otherwise block every later start).
TEST(NamedMutex, StartedProgramsDoNotInheritIt) {
    ScratchDirectory folder;
    auto holder = std::make_unique<NamedMutex>(kName, folder.path());
    pid_t child = -1;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* arguments[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, arguments, environ), 0);
    holder.reset();

    EXPECT_FALSE(NamedMutex(kName, folder.path()).already_existed());
    qv::test::detail::kill_and_collect(child);
}

// Processes that start at the same moment: exactly one of them is first, every
// round. Each child reports on its exit code and holds the name until the parent
// lets all of them go at once.
TEST(NamedMutex, OneOfManySimultaneousStartsIsFirst) {
    ScratchDirectory folder;
    constexpr int kProcesses = 8;
    for (int round = 0; round < 25; ++round) {
        int go[2];
        int probed[2];
        int done[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(probed), 0);
        ASSERT_EQ(::pipe(done), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(go[1]);
                ::close(probed[0]);
                ::close(done[1]);
                char byte = 0;
                [[maybe_unused]] auto started = ::read(go[0], &byte, 1);
                int result = 2;
                std::unique_ptr<NamedMutex> mutex;
                try {
                    mutex = std::make_unique<NamedMutex>(kName, folder.path());
                    result = mutex->already_existed() ? 1 : 0;
                } catch (...) {
                }
                [[maybe_unused]] auto told = ::write(probed[1], &byte, 1);
                [[maybe_unused]] auto ended = ::read(done[0], &byte, 1);  // until released
                ::_exit(result);
            }
            children.push_back(child);
        }
        ::close(go[0]);
        ::close(probed[1]);
        ::close(done[0]);
        ::close(go[1]);  // all children start probing now
        // No child lets go before every one has probed, however slow the
        // machine: a late prober would find no holder and count as first.
        char byte = 0;
        int told = 0;
        while (told < kProcesses && ::read(probed[0], &byte, 1) == 1) {
            ++told;
        }
        ::close(probed[0]);
        ASSERT_EQ(told, kProcesses);
        ::close(done[1]);
        int first = 0;
        for (pid_t child : children) {
            const int status = qv::test::detail::ended_status(child, "a probing process");
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_NE(WEXITSTATUS(status), 2);
            first += WEXITSTATUS(status) == 0 ? 1 : 0;
        }
        ASSERT_EQ(first, 1) << "round " << round;
    }
}

// A lock that anyone could point elsewhere, or that belongs to someone else,
// is never taken: a second start would otherwise run as a first one.
TEST(NamedMutex, ANameThatCannotBeHeldIsRefusedWithItsReason) {
    ScratchDirectory folder;
    std::filesystem::create_symlink(folder.path() / "elsewhere", folder.path() / kName);
    std::filesystem::create_directory(folder.path() / (kName + "_folder"));
    struct Case {
        std::string name;
        const char* reason;
    };
    std::vector<Case> cases = {{kName, "a link stands at its name"},
                               {kName + "_folder", "Is a directory"}};
    if (::getuid() == 0) {
        const std::filesystem::path foreign = folder.path() / (kName + "_foreign");
        { std::ofstream create(foreign); }
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({kName + "_foreign", "it belongs to user 65534"});
    }
    for (const Case& c : cases) {
        try {
            NamedMutex mutex(c.name, folder.path());
            ADD_FAILURE() << "held " << c.name;
        } catch (const std::system_error& error) {
            EXPECT_THAT(error.what(),
                        testing::HasSubstr("cannot take the lock " +
                                           (folder.path() / c.name).string() + ": " + c.reason));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "elsewhere"));
    for (const std::string& name : {std::string("a/b"), std::string(".."), std::string()}) {
        EXPECT_THROW(NamedMutex(name, folder.path()), std::invalid_argument) << name;
    }
}

TEST(RuntimeFolder, PrivateRuntimeFolderIsUsedOtherwiseAPrivateOneUnderTemp) {
    ScratchDirectory scratch;
    const std::filesystem::path runtime = scratch / "runtime";
    const std::filesystem::path temp = scratch / "tmp";
    std::filesystem::create_directory(runtime);
    std::filesystem::create_directory(temp);
    ::chmod(runtime.c_str(), 0700);
    ScopedEnvironment temp_variable("TMPDIR", temp.string());
    const std::filesystem::path fallback = temp / ("tevrin-" + std::to_string(::getuid()));

    {
        ScopedEnvironment variable("XDG_RUNTIME_DIR", runtime.string());
        EXPECT_EQ(qv::platform::user_runtime_folder(), runtime);
    }
    ::chmod(runtime.c_str(), 0755);
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(runtime.string()), std::optional<std::string>("relative"),
          std::optional<std::string>()}) {
        ScopedEnvironment variable("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(qv::platform::user_runtime_folder(), fallback) << value.value_or("unset");
        struct stat status {};
        ASSERT_EQ(::stat(fallback.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }

    // A fallback folder that others may write to is never used.
    ScopedEnvironment variable("XDG_RUNTIME_DIR", std::nullopt);
    ::chmod(fallback.c_str(), 0777);
    EXPECT_EQ(qv::platform::user_runtime_folder(), std::nullopt);
    ::chmod(fallback.c_str(), 0700);
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
        EXPECT_EQ(qv::platform::user_runtime_folder(), std::nullopt) << "another owner";
    }
    std::filesystem::remove(fallback);
    std::filesystem::create_symlink(runtime, fallback);
    EXPECT_EQ(qv::platform::user_runtime_folder(), std::nullopt) << "a link";
}

}  // namespace
