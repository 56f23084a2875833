/*
 * Tests the helpers that make private folders (0700) and private files (0600), and those that make
 * ordinary ones with the asked mode less the umask. The fixture sets the umask to 0 and restores
 * it afterwards, so any bit missing from a private file was removed by the helper. Private
 * creation must tighten what already exists and keep its content. A symbolic link at the name must
 * be refused with too_many_symbolic_link_levels, so nothing is written or changed through it.
 */
#include "platform/system/files.hpp"

#include "support/file_contents.hpp"
#include "support/file_mode.hpp"
#include "support/scratch_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using qv::test::mode_of;
using qv::test::read_file;
using qv::test::write_file;

// Deleter for unique_ptr, so a returned FILE* is closed when its Stream leaves scope.
struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// The laxest umask: whatever comes out private is private by our own doing.
class FilesTest : public ::testing::Test {
protected:
    // umask returns the previous mask, which is kept for the destructor to restore.
    FilesTest() : old_umask_(::umask(0)) {}
    ~FilesTest() override { ::umask(old_umask_); }

    qv::test::ScratchDirectory scratch_;
    std::error_code error_;

private:
    mode_t old_umask_;
};

// An existing 0755 folder is tightened to 0700 and keeps its files. A regular file at the name
// fails with not_a_directory. A missing parent fails with no_such_file_or_directory rather than
// being created.
TEST_F(FilesTest, FoldersAreCreatedOrTightenedTo0700) {
    const fs::path fresh = scratch_.path() / "fresh";
    EXPECT_TRUE(qv::platform::create_private_directory(fresh, error_)) << error_.message();
    EXPECT_EQ(mode_of(fresh), 0700u);

    const fs::path lax = scratch_.path() / "lax";
    fs::create_directory(lax);
    fs::permissions(lax, fs::perms(0755));
    write_file(lax / "kept.txt", "kept");
    EXPECT_TRUE(qv::platform::create_private_directory(lax, error_)) << error_.message();
    EXPECT_EQ(mode_of(lax), 0700u);
    EXPECT_EQ(read_file(lax / "kept.txt"), "kept");

    write_file(scratch_.path() / "plain", "x");
    EXPECT_FALSE(qv::platform::create_private_directory(scratch_.path() / "plain", error_));
    EXPECT_EQ(error_, std::errc::not_a_directory);
    EXPECT_FALSE(qv::platform::create_private_directory(scratch_.path() / "no" / "parent", error_));
    EXPECT_EQ(error_, std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, AppendedFilesAre0600AndKeepTheirContent) {
    const fs::path fresh = scratch_.path() / "fresh.log";
    {
        const Stream stream(qv::platform::open_private_file_for_append(fresh, error_));
        ASSERT_TRUE(stream) << error_.message();
        // stream_position reports the write offset: 0 for a new file, and 5 after writing "12345".
        EXPECT_EQ(qv::platform::stream_position(stream.get()), 0);
        std::fputs("12345", stream.get());
        std::fflush(stream.get());
        EXPECT_EQ(qv::platform::stream_position(stream.get()), 5);
        // FD_CLOEXEC must be set, so programs started later do not inherit the descriptor.
        EXPECT_NE(::fcntl(::fileno(stream.get()), F_GETFD) & FD_CLOEXEC, 0) << "closed on exec";
    }
    EXPECT_EQ(mode_of(fresh), 0600u);

    const fs::path lax = scratch_.path() / "lax.log";
    write_file(lax, "earlier run\n");
    fs::permissions(lax, fs::perms(0666));
    {
        const Stream stream(qv::platform::open_private_file_for_append(lax, error_));
        ASSERT_TRUE(stream) << error_.message();
        // The file is opened for append, so the position starts at the existing size: "earlier
        // run\n" is 12 bytes.
        EXPECT_EQ(qv::platform::stream_position(stream.get()), 12) << "the size of what is there";
        std::fputs("this run\n", stream.get());
    }
    EXPECT_EQ(mode_of(lax), 0600u);
    EXPECT_EQ(read_file(lax), "earlier run\nthis run\n");

    // A missing parent is not created, so null comes back with the error set.
    EXPECT_EQ(qv::platform::open_private_file_for_append(scratch_.path() / "no" / "file", error_),
              nullptr);
    EXPECT_EQ(error_, std::errc::no_such_file_or_directory);
}

// create_private_file only makes the file exist with mode 0600 and never truncates, so existing
// content survives for whatever opens it next.
TEST_F(FilesTest, FilesMadeReadyForALibraryAre0600AndNeverTruncated) {
    const fs::path fresh = scratch_.path() / "fresh.db";
    EXPECT_TRUE(qv::platform::create_private_file(fresh, error_)) << error_.message();
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(fs::file_size(fresh), 0u);

    const fs::path lax = scratch_.path() / "lax.db";
    write_file(lax, "content");
    fs::permissions(lax, fs::perms(0644));
    EXPECT_TRUE(qv::platform::create_private_file(lax, error_)) << error_.message();
    EXPECT_EQ(mode_of(lax), 0600u);
    EXPECT_EQ(read_file(lax), "content");
}

// A link at the name of a private file would get the user's data written into
// whatever it names, and that file's mode changed.
TEST_F(FilesTest, PrivateFilesAreNeverOpenedThroughALink) {
    // victim starts at 0644, so a mode change made through the link would show.
    const fs::path victim = scratch_.path() / "victim";
    write_file(victim, "victim's");
    fs::permissions(victim, fs::perms(0644));
    const fs::path to_victim = scratch_.path() / "to-victim";
    fs::create_symlink(victim, to_victim);
    const fs::path to_nothing = scratch_.path() / "to-nothing";
    // A dangling link, which if followed would create a new file at its target.
    fs::create_symlink(scratch_.path() / "made-through-the-link", to_nothing);

    for (const fs::path& link : {to_victim, to_nothing}) {
        SCOPED_TRACE(link.filename().string());
        EXPECT_EQ(qv::platform::open_private_file_for_append(link, error_), nullptr);
        // The same code comes back whether the link points at a file or at nothing.
        EXPECT_EQ(error_, std::errc::too_many_symbolic_link_levels);
        EXPECT_FALSE(qv::platform::create_private_file(link, error_));
        EXPECT_EQ(error_, std::errc::too_many_symbolic_link_levels);
    }
    EXPECT_EQ(read_file(victim), "victim's");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(fs::exists(scratch_.path() / "made-through-the-link"));
}

// Group and other bits are cleared but the owner's are kept, so 0754 becomes 0700. A missing file,
// a link, and a file of another owner all return true with nothing changed.
TEST_F(FilesTest, TighteningTouchesOnlyRegularFilesOfThisUser) {
    const fs::path lax = scratch_.path() / "lax";
    write_file(lax, "x");
    fs::permissions(lax, fs::perms(0754));
    EXPECT_TRUE(qv::platform::tighten_private_file(lax, error_)) << error_.message();
    EXPECT_EQ(mode_of(lax), 0700u) << "the owner's own bits stay";

    // Having nothing to tighten is not an error.
    EXPECT_TRUE(qv::platform::tighten_private_file(scratch_.path() / "missing", error_));

    const fs::path target = scratch_.path() / "target";
    write_file(target, "x");
    fs::permissions(target, fs::perms(0644));
    fs::create_symlink(target, scratch_.path() / "link");
    EXPECT_TRUE(qv::platform::tighten_private_file(scratch_.path() / "link", error_));
    EXPECT_EQ(mode_of(target), 0644u) << "a link is not followed";

    // Giving a file to another user needs root, so as a normal user the rest of the test is
    // skipped.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a file of another owner needs root to be made";
    }
    const fs::path foreign = scratch_.path() / "foreign";
    write_file(foreign, "x");
    fs::permissions(foreign, fs::perms(0644));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(qv::platform::tighten_private_file(foreign, error_));
    EXPECT_EQ(mode_of(foreign), 0644u) << "not ours to change";
}

// Sets the umask to 022. An existing file is truncated but keeps its old mode, because the mode
// argument only applies when the file is created. create_directory fails with file_exists on a
// folder that is already there.
TEST_F(FilesTest, OrdinaryFilesAndFoldersGetTheirModeLessTheUmask) {
    ::umask(022);
    const fs::path file = scratch_.path() / "tool";
    {
        const Stream stream(qv::platform::create_file_for_writing(file, 0777, error_));
        ASSERT_TRUE(stream) << error_.message();
        std::fputs("new", stream.get());
        EXPECT_NE(::fcntl(::fileno(stream.get()), F_GETFD) & FD_CLOEXEC, 0) << "closed on exec";
    }
    // 0777 less the umask 022 gives 0755.
    EXPECT_EQ(mode_of(file), 0755u);
    EXPECT_EQ(read_file(file), "new");
    {
        const Stream stream(qv::platform::create_file_for_writing(file, 0600, error_));
        ASSERT_TRUE(stream) << error_.message();
    }
    EXPECT_EQ(read_file(file), "") << "truncated";
    // The 0600 asked for is not applied to a file that already exists.
    EXPECT_EQ(mode_of(file), 0755u) << "an existing file keeps its mode";

    const fs::path folder = scratch_.path() / "folder";
    EXPECT_TRUE(qv::platform::create_directory(folder, 0777, error_)) << error_.message();
    EXPECT_EQ(mode_of(folder), 0755u);
    EXPECT_FALSE(qv::platform::create_directory(folder, 0777, error_));
    EXPECT_EQ(error_, std::errc::file_exists);
    EXPECT_EQ(qv::platform::create_file_for_writing(scratch_.path() / "no" / "file", 0600, error_),
              nullptr);
    EXPECT_EQ(error_, std::errc::no_such_file_or_directory);
}

}  // namespace
