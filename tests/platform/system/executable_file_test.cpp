/*
 * Tests current_executable_path against /proc/self/exe. Also tests executable_in_use, which must
 * report a file as in use only while some process runs it. A copy of sleep is checked while it
 * runs and after its process is gone. Then a regular file, a missing path, a folder and a FIFO
 * must all report false, and the data file must read back unchanged.
 */
#include "platform/system/executable_file.hpp"

#include "support/file_contents.hpp"
#include "support/peer_process.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(ExecutableFile, CurrentPathIsThisTestProgram) {
    const fs::path path = qv::platform::current_executable_path();
    EXPECT_TRUE(path.is_absolute());
    // Renaming the test program breaks this check.
    EXPECT_EQ(path.filename(), "platform_executable_file_test");
    EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}

TEST(ExecutableFile, InUseOnlyWhileAProcessRunsIt) {
    qv::test::ScratchDirectory folder;
    const fs::path program = folder.path() / "sleeper";
    // A private copy keeps other processes running /bin/sleep from counting.
    fs::copy_file("/bin/sleep", program);
    {
        qv::test::PeerProcess running({program.string(), "30"});
        // Until exec has happened the file is not yet in use.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls for up to ten seconds, because the process can exist before its exec has replaced
        // it.
        while (!qv::platform::executable_in_use(program) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(qv::platform::executable_in_use(program));
    }
    // running has been destroyed at the end of the block, so the file must no longer count as in
    // use.
    EXPECT_FALSE(qv::platform::executable_in_use(program));

    qv::test::write_file(folder / "data", "text");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    for (const fs::path& other : {folder.path() / "data", folder.path() / "missing", folder.path(),
                                  folder.path() / "fifo"}) {
        EXPECT_FALSE(qv::platform::executable_in_use(other)) << other;
    }
    EXPECT_EQ(qv::test::read_file(folder / "data"), "text");
}

}  // namespace
