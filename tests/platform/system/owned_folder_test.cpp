#include "platform/system/owned_folder.hpp"

#include "support/file_contents.hpp"
#include "support/file_mode.hpp"
#include "support/peer_process.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The moment between a maker's creation of its folder and its lock, which no
// interleaving of two processes hits on purpose: this program's flock runs
// `g_before_lock` once, in place of a cleaner of another process that comes in
// just then, before it takes the lock.
std::function<void()> g_before_lock;

// The C library's function of that name is the one replaced; fcntl's record
// lock, a struct of the same name, is not used here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
extern "C" int flock(int descriptor, int operation) {
    if (auto cleaner = std::exchange(g_before_lock, nullptr)) {
        cleaner();
    }
    return static_cast<int>(::syscall(SYS_flock, descriptor, operation));
}
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using qv::platform::OwnedFolder;
using qv::platform::remove_abandoned_folders;

constexpr const char* kPrefix = "App-icons";

// A process of its own that makes an OwnedFolder in `parent` and keeps it
// until told to end, then ends without its exit: its folder stays behind.
class Maker {
public:
    explicit Maker(const fs::path& parent) {
        int made[2];
        int told[2];
        if (::pipe(made) != 0 || ::pipe(told) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(made[0]);
            ::close(told[1]);
            const OwnedFolder folder(parent, kPrefix);
            const std::string path = folder.path().string() + "\n";
            [[maybe_unused]] const ssize_t written = ::write(made[1], path.data(), path.size());
            char byte = 0;
            [[maybe_unused]] const ssize_t got = ::read(told[0], &byte, 1);
            ::_exit(0);
        }
        ::close(made[1]);
        ::close(told[0]);
        tell_ = told[1];
        std::string line;
        char byte = 0;
        while (::read(made[0], &byte, 1) == 1 && byte != '\n') {
            line += byte;
        }
        ::close(made[0]);
        path_ = line;
    }
    ~Maker() { end(); }
    Maker(const Maker&) = delete;
    Maker& operator=(const Maker&) = delete;

    const fs::path& path() const { return path_; }

    void end() {
        if (tell_ >= 0) {
            ::close(tell_);
            tell_ = -1;
            qv::test::detail::wait_for(pid_, "the folder's maker");
        }
    }

private:
    pid_t pid_ = -1;
    int tell_ = -1;
    fs::path path_;
};

TEST(OwnedFolder, PrivateWhileHeldAndGoneWithItsContentsAfter) {
    const qv::test::ScratchDirectory parent;
    fs::path path;
    {
        const OwnedFolder folder(parent.path(), kPrefix);
        path = folder.path();
        EXPECT_EQ(path.parent_path(), parent.path());
        EXPECT_EQ(path.filename().string().substr(0, 10), std::string(kPrefix) + "-");
        EXPECT_EQ(qv::test::mode_of(path), 0700u);
        qv::test::write_file(path / "frame.png", "image");
        const OwnedFolder other(parent.path(), kPrefix);
        EXPECT_NE(other.path(), path);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(parent.path()));
}

// At start, what earlier runs that ended without their exit left goes, and
// nothing else: not the folder of a process that still runs (this one's or
// another's), not other names, files, links, or another user's folder.
TEST(OwnedFolder, OnlyFoldersNoLiveProcessHoldsAreRemoved) {
    const qv::test::ScratchDirectory scratch;
    const fs::path parent = scratch.path() / "run";
    fs::create_directory(parent);
    Maker live(parent);
    Maker dead(parent);
    dead.end();
    const OwnedFolder own(parent, kPrefix);
    ASSERT_TRUE(fs::is_directory(live.path()));
    ASSERT_TRUE(fs::is_directory(dead.path()));
    qv::test::write_file(dead.path() / "frame.png", "image");
    // Left by a run of a version that held no lock on its folder.
    fs::create_directory(parent / "App-icons-Ab12Cd");

    const std::vector<fs::path> stay = {
        live.path(),
        own.path(),
        parent / "App-icons-file01",    // a file
        parent / "App-icons-link01",    // a link to a folder
        parent / "Other-icons-x1y2z3",  // another program's
        parent / "App-icons-longer1",   // not a name the maker gives
        parent / "App-iconsX123456",
    };
    qv::test::write_file(parent / "App-icons-file01", "");
    fs::create_directory(scratch.path() / "target");
    fs::create_directory_symlink(scratch.path() / "target", parent / "App-icons-link01");
    for (const char* name : {"Other-icons-x1y2z3", "App-icons-longer1", "App-iconsX123456"}) {
        fs::create_directory(parent / name);
    }
    std::optional<fs::path> foreign;
    if (::geteuid() == 0) {
        foreign = parent / "App-icons-nobody";
        fs::create_directory(*foreign);
        ASSERT_EQ(::chown(foreign->c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(remove_abandoned_folders(parent, kPrefix), 2);
    EXPECT_FALSE(fs::exists(dead.path()));
    EXPECT_FALSE(fs::exists(parent / "App-icons-Ab12Cd"));
    for (const fs::path& path : stay) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    }
    EXPECT_TRUE(fs::is_directory(scratch.path() / "target"));
    if (foreign) {
        EXPECT_TRUE(fs::is_directory(*foreign));
    }

    // Once its maker has gone, the live one's folder is abandoned too.
    live.end();
    EXPECT_EQ(remove_abandoned_folders(parent, kPrefix), 1);
    EXPECT_FALSE(fs::exists(live.path()));
    EXPECT_TRUE(fs::is_directory(own.path()));
    EXPECT_EQ(remove_abandoned_folders(scratch.path() / "missing", kPrefix), 0);
}

// A cleaner that takes a new folder before its maker holds it removes it, and
// lets it go: the maker then holds a folder that no longer exists, and makes
// another.
TEST(OwnedFolder, AFolderRemovedBeforeItsMakerHeldItIsNotUsed) {
    const qv::test::ScratchDirectory parent;
    int removed = 0;
    g_before_lock = [&] { removed = remove_abandoned_folders(parent.path(), kPrefix); };
    const OwnedFolder folder(parent.path(), kPrefix);
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(fs::is_directory(folder.path()));
    qv::test::write_file(folder.path() / "frame.png", "image");
    EXPECT_EQ(remove_abandoned_folders(parent.path(), kPrefix), 0);
    EXPECT_TRUE(fs::is_directory(folder.path()));
}

}  // namespace
