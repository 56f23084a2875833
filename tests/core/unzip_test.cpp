/*
 * Exercises qv::unzip on archives made by the zip command-line tool or by a python fixture script,
 * extracting each into a target folder inside a scratch directory. The fixture fixes the umask at
 * 022 for the test's lifetime. unzip() stores any thrown UnzipError so that failure_names can
 * check the call, path and system message it describes. The tests cover contents and modes,
 * directory entries, unreadable archives, long names, setuid and sticky stripping, the byte limit,
 * refused entries, damaged data and write failures. Several also compare the /proc/self/fd count
 * before and after to show that failed extractions close what they opened.
 */
#include "core/unzip.hpp"

#include "core/exception.hpp"
#include "support/error_message.hpp"
#include "support/file_contents.hpp"
#include "support/peer_process.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ios>
#include <iterator>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

using qv::test::read_file;
using qv::test::write_file;

// A 50000-byte pattern of values 0 to 250 with period 251; for example, i = 1 gives 7919 % 251 =
// 138. A shifted or truncated copy therefore never compares equal.
std::string big_content() {
    std::string content;
    for (int i = 0; i < 50000; ++i) {
        content.push_back(static_cast<char>((i * 7919) % 251));
    }
    return content;
}

// Counts entries of /proc/self/fd; this count includes the descriptor the iterator opens itself,
// but it does so on every call, so before-and-after comparisons still hold.
int open_descriptors() {
    return static_cast<int>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The message of the qv::UnzipError that `action` throws, kept in `thrown`, or
// what else happened.
std::string unzip_error(const std::function<void()>& action,
                        std::optional<qv::UnzipError>& thrown) {
    // Cleared first, so after a call that succeeds failure_names reports no error instead of an
    // earlier one.
    thrown.reset();
    try {
        action();
    } catch (const qv::UnzipError& error) {
        // Copied out so that failure_names can inspect it after the catch block ends.
        thrown = error;
        return qv::test::message_of(error);
    } catch (const std::exception& error) {
        return std::string("other error: ") + error.what();
    }
    return "no error";
}

// Far more than any archive of these tests holds.
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 40;

class UnzipTest : public ::testing::Test {
protected:
    // Members initialize in declaration order, so the umask is set before folder_ exists, and
    // target_ can use folder_'s path. The old umask is restored on teardown.
    UnzipTest() : old_umask_(::umask(022)) { fs::create_directory(target_); }
    ~UnzipTest() override { ::umask(old_umask_); }

    // An archive of `kind` written by the fixture script with python's zipfile.
    fs::path archive(const std::string& kind) {
        // The archive goes into the scratch folder, outside target_, so it is never mistaken for
        // extracted output. The script receives outside_ so that escaping entries can point
        // exactly there.
        const fs::path path = folder_.path() / (kind + ".zip");
        const qv::test::PeerResult python =
            qv::test::run_peer({"python3", TEVRIN_TEST_DATA_DIR "/make_archive.py", path.string(),
                                kind, outside_.string()});
        // EXPECT rather than ASSERT: the path is still returned, and the unzip that follows
        // reports the problem too.
        EXPECT_EQ(python.exit_code, 0) << python.output;
        return path;
    }

    std::string unzip(const fs::path& archive, std::uint64_t byte_limit = kNoLimit) {
        return unzip_error([&] { qv::unzip(archive, target_, byte_limit); }, thrown_);
    }

    // Whether the last unzip failed saying each of `parts` (call, file, code).
    ::testing::AssertionResult failure_names(std::initializer_list<std::string> parts) const {
        if (!thrown_) {
            return ::testing::AssertionFailure() << "no qv::UnzipError";
        }
        // Succeeds only if the stored error mentions every one of the given parts.
        return qv::test::describes(*thrown_, parts);
    }

    mode_t old_umask_;
    qv::test::ScratchDirectory folder_;
    const fs::path target_ = folder_.path() / "target";
    // Where an escaping entry would land.
    const fs::path outside_ = folder_.path() / "evil.txt";
    std::optional<qv::UnzipError> thrown_;
};

TEST_F(UnzipTest, ExtractsWhatTheZipToolPacked) {
    const fs::path source = folder_.path() / "source";
    fs::create_directories(source / "bin");
    write_file(source / "readme.txt", "read me");
    write_file(source / "bin" / "program", big_content());
    write_file(source / "empty", "");
    fs::permissions(source / "bin" / "program", fs::perms(0750));
    // The zip tool runs from inside the source folder, so entry names are relative, and it records
    // the 0750 mode of the program file.
    const qv::test::PeerResult zip = qv::test::run_peer(
        {"sh", "-c", "cd '" + source.string() + "' && zip -q -r ../update.zip ."});
    ASSERT_EQ(zip.exit_code, 0) << zip.output;

    EXPECT_EQ(unzip(folder_.path() / "update.zip"), "no error");
    EXPECT_EQ(read_file(target_ / "readme.txt"), "read me");
    EXPECT_EQ(read_file(target_ / "bin" / "program"), big_content());
    EXPECT_TRUE(fs::is_regular_file(target_ / "empty"));
    // Only the owner bits are compared, since the umask of 022 leaves them as stored.
    EXPECT_EQ(fs::status(target_ / "bin" / "program").permissions() & fs::perms(0700),
              fs::perms(0700));
}

TEST_F(UnzipTest, DirectoryEntriesAndTheirFiles) {
    const fs::path tree = archive("tree");
    EXPECT_EQ(unzip(tree), "no error");
    EXPECT_EQ(read_file(target_ / "a" / "b.txt"), "hello");
    EXPECT_EQ(read_file(target_ / "a" / "big.bin"), big_content());

    // Extracting again fails at the directory entry for a/, because an existing directory is not
    // accepted.
    EXPECT_EQ(unzip(tree), "Failed to create directory") << "a/ exists already";
    EXPECT_TRUE(failure_names({"mkdir", (target_ / "a").string(), "File exists"}));
}

TEST_F(UnzipTest, FileOutsideAnyDirectoryEntryNeedsItsFolder) {
    const fs::path lone = archive("no_directory_entry");
    // No entry creates x, and the file's parent folder is not made for it, so open fails with
    // ENOENT until the test creates x itself.
    EXPECT_EQ(unzip(lone), "Could not open file");
    EXPECT_TRUE(
        failure_names({"open", (target_ / "x" / "y.txt").string(), "No such file or directory"}));
    fs::create_directory(target_ / "x");
    EXPECT_EQ(unzip(lone), "no error");
    EXPECT_EQ(read_file(target_ / "x" / "y.txt"), "inside x");
}

TEST_F(UnzipTest, UnreadableArchives) {
    write_file(folder_.path() / "not.zip", "this is not a zip archive");
    // A missing file, a file that is not an archive and an archive with no entries all fail the
    // same way, and target_ stays empty.
    EXPECT_EQ(unzip(folder_.path() / "missing.zip"), "Could not read file global info");
    EXPECT_EQ(unzip(folder_.path() / "not.zip"), "Could not read file global info");
    // The reader never looks for the end record at the very start of the file, so
    // an archive without entries cannot be opened at all.
    EXPECT_EQ(unzip(archive("empty")), "Could not read file global info");
    EXPECT_TRUE(fs::is_empty(target_));
}

TEST_F(UnzipTest, NamesLongerThanAnyFixedBufferArriveWhole) {
    // Each of the three path components is 200 characters long, so the full name runs past 600
    // characters.
    EXPECT_EQ(unzip(archive("long_name")), "no error");
    const fs::path file =
        target_ / std::string(200, 'd') / std::string(200, 'e') / (std::string(200, 'f') + ".txt");
    EXPECT_EQ(read_file(file), "long");
}

TEST_F(UnzipTest, PermissionsNeverIncludeSetuidSetgidOrSticky) {
    EXPECT_EQ(unzip(archive("setuid")), "no error");
    // stat() is used because st_mode shows the setuid, setgid and sticky bits (mask 07000)
    // directly.
    const struct stat tool = [&] {
        struct stat status {};
        ::stat((target_ / "tool").c_str(), &status);
        return status;
    }();
    EXPECT_EQ(tool.st_mode & 07000, 0u);
    EXPECT_EQ(tool.st_mode & 0755, 0755u) << "the ordinary bits are added";
    EXPECT_EQ(fs::status(target_ / "sticky").permissions() & fs::perms::sticky_bit,
              fs::perms::none);
}

TEST_F(UnzipTest, ModesAreTheArchivesLessTheUmaskAndAlwaysTheOwners) {
    const fs::path modes = archive("modes");
    const auto mode_of = [&](const char* name) {
        return static_cast<unsigned>(fs::status(target_ / name).permissions());
    };
    // For example, with umask 022 a stored mode of 0666 becomes 0644, and with 077 it becomes
    // 0600. The locked file, stored as 0400, comes out 0600 under both umasks, because the owner's
    // read and write bits are always added.
    const struct {
        mode_t umask;
        unsigned shared, open, tool, locked, plain;
    } cases[] = {
        {022, 0755, 0644, 0755, 0600, 0644},
        {077, 0700, 0600, 0700, 0600, 0600},
    };
    for (const auto& c : cases) {
        // target_ is recreated for each case, so directories left by the previous case do not fail
        // at mkdir.
        fs::remove_all(target_);
        fs::create_directory(target_);
        ::umask(c.umask);
        EXPECT_EQ(unzip(modes), "no error");
        EXPECT_EQ(mode_of("shared"), c.shared) << std::oct << c.umask;
        EXPECT_EQ(mode_of("shared/open.txt"), c.open)
            << "stored 0666; umask " << std::oct << c.umask;
        EXPECT_EQ(mode_of("tool"), c.tool) << std::oct << c.umask;
        EXPECT_EQ(mode_of("locked"), c.locked) << "stored 0400; umask " << std::oct << c.umask;
        EXPECT_EQ(mode_of("plain.txt"), c.plain) << "no mode stored; umask " << std::oct << c.umask;
    }
    EXPECT_EQ(read_file(target_ / "shared" / "open.txt"), "open");
}

TEST_F(UnzipTest, AnArchiveMayWriteNoMoreThanItsLimit) {
    const int descriptors = open_descriptors();
    // The tree holds 5 + 50000 bytes.
    const fs::path tree = archive("tree");
    // 50004 is one byte short of the 50005 total. b.txt is written whole, and the partial big.bin
    // is removed. The run with 50005 succeeds, so the limit is inclusive.
    EXPECT_EQ(unzip(tree, 50004), "Archive exceeds its size limit of 50004 bytes");
    EXPECT_EQ(read_file(target_ / "a" / "b.txt"), "hello");
    EXPECT_FALSE(fs::exists(target_ / "a" / "big.bin")) << "no cut-off copy stays";
    // The a folder is removed so that the retry does not fail creating a/ again.
    fs::remove_all(target_ / "a");
    EXPECT_EQ(unzip(tree, 50005), "no error");
    EXPECT_EQ(read_file(target_ / "a" / "big.bin"), big_content());

    // 1 << 20 is 1048576. Entries before the oversized one stay, and the oversized one leaves no
    // file behind.
    EXPECT_EQ(unzip(archive("bomb"), 1 << 20), "Archive exceeds its size limit of 1048576 bytes");
    EXPECT_EQ(read_file(target_ / "before.txt"), "before");
    EXPECT_FALSE(fs::exists(target_ / "zeros"));
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(UnzipTest, HostileEntriesAreRefusedAndNothingEscapes) {
    const struct {
        const char* kind;
        std::string message;
    } cases[] = {
        {"parent", "Refused entry: ../evil.txt"},
        {"inner_parent", "Refused entry: a/../../evil.txt"},
        {"backslash_parent", "Refused entry: ..\\evil.txt"},
        {"absolute", "Refused entry: " + outside_.string()},
        {"symlink", "Refused entry: link"},
    };
    // In each hostile archive, before.txt comes first and after.txt comes after the bad entry.
    // Seeing only before.txt shows that extraction stops at the refused entry.
    const int descriptors = open_descriptors();
    for (const auto& c : cases) {
        fs::remove_all(target_);
        fs::create_directory(target_);
        EXPECT_EQ(unzip(archive(c.kind)), c.message);
        EXPECT_EQ(read_file(target_ / "before.txt"), "before") << c.kind;
        EXPECT_FALSE(fs::exists(target_ / "after.txt")) << c.kind;
        // symlink_status is used so that a dangling link would still count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "link"))) << c.kind;
        EXPECT_FALSE(fs::exists(outside_)) << c.kind;
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(UnzipTest, DamagedEntriesFailAndLeaveNoDamagedFile) {
    const struct {
        const char* kind;
        const char* message;
        const char* damaged;
    } cases[] = {
        // The checksum is compared only when the entry is closed.
        {"bad_crc", "Error: -105", "damaged.txt"},
        {"bad_data", "Error: -3", "damaged.bin"},
    };
    const int descriptors = open_descriptors();
    for (const auto& c : cases) {
        EXPECT_EQ(unzip(archive(c.kind)), c.message);
        EXPECT_FALSE(fs::exists(target_ / c.damaged)) << c.kind;
    }
    EXPECT_EQ(read_file(target_ / "before.txt"), "before");
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(UnzipTest, WriteFailuresAreReported) {
    // Every write to /dev/full fails for want of space: that of the one-byte entry
    // only when the file is closed, that of the large one while it is written.
    const fs::path small_and_large = archive("small_and_large");
    const int descriptors = open_descriptors();
    // A symlink named like an entry makes extraction write through it into /dev/full. Buffering
    // delays the one-byte entry's failure until fclose.
    fs::create_symlink("/dev/full", target_ / "small");
    EXPECT_EQ(unzip(small_and_large), "Could not write file");
    EXPECT_TRUE(failure_names({"fclose", (target_ / "small").string(), "No space left on device"}));

    fs::remove(target_ / "small");
    fs::create_symlink("/dev/full", target_ / "large");
    EXPECT_EQ(unzip(small_and_large), "Could not write file");
    EXPECT_TRUE(failure_names({"fwrite", (target_ / "large").string(), "No space left on device"}));
    // In the second run small's link is gone, so small extracts normally before large fails.
    EXPECT_EQ(read_file(target_ / "small"), "x");
    EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
