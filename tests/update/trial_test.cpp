// The trial of a new program as one unit: how a run's end is judged, what on
// disk counts as a trial, and the locks, driven through the file system seam
// where a test needs a file system that behaves otherwise than this one.
#include "update/trial.hpp"

#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The wait status of a shell that runs `script`.
int status_of(const std::string& script) {
    const pid_t pid = qv::test::detail::spawn({"/bin/sh", "-c", script}, STDIN_FILENO,
                                              STDOUT_FILENO, STDERR_FILENO);
    return qv::test::detail::ended_status(pid, script, std::chrono::seconds(10));
}

TEST(TrialEnd, TheProgramIsJudgedNotTheWayTheSessionEnds) {
    const struct {
        const char* script;
        EndKind kind;
    } cases[] = {
        {"exit 0", EndKind::orderly},
        {"exit 1", EndKind::failure},
        {"exit 3", EndKind::failure},
        // How a user's exit and a log-out end a program.
        {"kill -TERM $$", EndKind::orderly},
        {"kill -INT $$", EndKind::orderly},
        {"kill -HUP $$", EndKind::orderly},
        {"kill -PIPE $$", EndKind::orderly},
        // A session ended hard, or the machine out of memory.
        {"kill -KILL $$", EndKind::killed},
        // Crashes.
        {"kill -SEGV $$", EndKind::failure},
        {"kill -ABRT $$", EndKind::failure},
        {"kill -BUS $$", EndKind::failure},
        {"kill -ILL $$", EndKind::failure},
        {"kill -FPE $$", EndKind::failure},
        {"kill -SYS $$", EndKind::failure},
        {"kill -TRAP $$", EndKind::failure},
        {"kill -USR1 $$", EndKind::failure},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge_end(status_of(c.script)), c.kind) << c.script;
    }
}

// Only a served window passes; an end that says nothing of the program keeps
// the trial open and uses no try; the user is given an agent wherever the run
// left them without one in a session that goes on.
TEST(TrialJudge, OnlyAServedWindowPassesAndTheSessionsEndSaysNothing) {
    const int exited_0 = status_of("exit 0");
    const int exited_1 = status_of("exit 1");
    const int terminated = status_of("kill -TERM $$");
    const int killed = status_of("kill -KILL $$");
    const int crashed = status_of("kill -SEGV $$");
    const struct {
        const char* what;
        RunEnd run;
        TrialEnd end;
        bool give_try_back;
        bool needs_agent;
    } cases[] = {
        {"served its window",
         {true, true, false, {}, false, false},
         TrialEnd::passed,
         false,
         false},
        {"the user quit 10 s in",
         {true, false, false, terminated, false, false},
         TrialEnd::open,
         true,
         false},
        {"it quit by itself with 0 before the window's end",
         {true, false, false, exited_0, false, false},
         TrialEnd::open,
         true,
         false},
        {"it ended with 0 before it ever answered",
         {false, false, false, exited_0, false, false},
         TrialEnd::failed,
         false,
         true},
        {"a toolkit's exit 1 as the display server went",
         {true, false, false, exited_1, true, false},
         TrialEnd::open,
         true,
         false},
        {"a crash once the session had gone",
         {true, false, false, crashed, true, false},
         TrialEnd::open,
         true,
         false},
        {"exit 1 while the session goes on",
         {true, false, false, exited_1, false, false},
         TrialEnd::failed,
         false,
         true},
        {"a crash while the session goes on",
         {true, false, false, crashed, false, false},
         TrialEnd::failed,
         false,
         true},
        {"killed while the session goes on",
         {true, false, false, killed, false, false},
         TrialEnd::open,
         false,
         true},
        {"hangs from its 55th second",
         {true, false, true, {}, false, false},
         TrialEnd::failed,
         false,
         true},
        {"silent past its limit",
         {false, false, false, {}, false, false},
         TrialEnd::failed,
         false,
         true},
        {"the watcher asked to end",
         {true, false, false, {}, false, true},
         TrialEnd::open,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Verdict verdict = judge_run(c.run);
        EXPECT_EQ(verdict.end, c.end);
        EXPECT_EQ(verdict.give_try_back, c.give_try_back);
        EXPECT_EQ(verdict.needs_agent, c.needs_agent);
    }
}

TEST(TrialNames, ACandidateStandsForTheInstalledProgramBesideIt) {
    const struct {
        const char* running;
        const char* installed;
    } cases[] = {
        {"/opt/a/.moskeldemo.update-Ab12Cd", "/opt/a/moskeldemo"},
        {"/opt/a/moskeldemo", "/opt/a/moskeldemo"},
        {"/home/u/.cache/tevrin-update/moskeldemo", "/home/u/.cache/tevrin-update/moskeldemo"},
        {"/opt/a/.moskeldemo.update-Ab12Cd-previous", "/opt/a/.moskeldemo.update-Ab12Cd-previous"},
        {"/opt/a/.moskeldemo.update-Ab1", "/opt/a/.moskeldemo.update-Ab1"},
        {"/opt/a/.moskeldemo.update-Ab/2Cd", "/opt/a/.moskeldemo.update-Ab/2Cd"},
        {"/opt/a/..update-Ab12Cd", "/opt/a/..update-Ab12Cd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(installed_path_for(c.running), fs::path(c.installed)) << c.running;
    }
}

// The same files mounted again under another device number.
class RemountedFiles : public FileCalls {
public:
    int status(int descriptor, struct stat& out) const override {
        const int result = FileCalls::status(descriptor, out);
        out.st_dev += 7;
        return result;
    }
    int link_status(const fs::path& path, struct stat& out) const override {
        const int result = FileCalls::link_status(path, out);
        out.st_dev += 7;
        return result;
    }
};

// Locks as a network file system's client emulates them: an exclusive lock
// needs a descriptor open for writing.
class NetworkLocks : public FileCalls {
public:
    int lock(int descriptor, int operation) const override {
        const int mode = ::fcntl(descriptor, F_GETFL) & O_ACCMODE;
        if ((operation & LOCK_EX) != 0 && mode == O_RDONLY) {
            errno = EBADF;
            return -1;
        }
        return FileCalls::lock(descriptor, operation);
    }
};

// A file system that cannot lock at all.
class NoLocks : public FileCalls {
public:
    int lock(int, int) const override {
        errno = ENOLCK;
        return -1;
    }
};

class TrialFilesTest : public testing::Test {
protected:
    void SetUp() override {
        qv::test::write_file(program_, "the installed program");
        fs::permissions(program_, fs::perms::owner_all);
        qv::test::write_file(source_, "the new program");
        fs::permissions(source_, fs::perms::owner_all);
    }

    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(scratch_.path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::string record_text(const std::string& candidate) const {
        struct stat status {};
        EXPECT_EQ(::lstat((scratch_.path() / candidate).c_str(), &status), 0);
        return "{\"version\":\"1.14.2\",\"candidate\":\"" + candidate +
               "\",\"inode\":" + std::to_string(status.st_ino) +
               ",\"size\":" + std::to_string(status.st_size) + ",\"modified_ns\":" +
               std::to_string(static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                              status.st_mtim.tv_nsec) +
               ",\"tries\":2}";
    }

    qv::test::ScratchDirectory scratch_;
    const fs::path program_ = scratch_.path() / "moskeldemo";
    const fs::path source_ = scratch_.path() / "new";
    const Installation installation_{program_};
};

// The installed program is the one that has served until the new one passed:
// a failed or given-up trial leaves it as it was, with nothing beside it.
TEST_F(TrialFilesTest, TheInstalledProgramChangesOnlyWhenTheTrialPasses) {
    for (const bool passes : {true, false}) {
        SCOPED_TRACE(passes ? "passes" : "fails");
        const fs::path staged = installation_.stage(source_);
        const TrialRecord record = installation_.begin_trial(staged, "1.14.2");
        EXPECT_EQ(qv::test::read_file(program_), "the installed program");
        const std::optional<TrialRecord> open = installation_.open_trial();
        ASSERT_TRUE(open);
        EXPECT_EQ(open->candidate, staged.filename().string());
        EXPECT_TRUE(installation_.still_open(record));
        if (passes) {
            installation_.pass(*open);
            EXPECT_EQ(qv::test::read_file(program_), "the new program");
            qv::test::write_file(program_, "the installed program");
        } else {
            installation_.drop(*open);
            EXPECT_EQ(qv::test::read_file(program_), "the installed program");
        }
        EXPECT_FALSE(installation_.open_trial());
        EXPECT_EQ(files(), (std::set<std::string>{"moskeldemo", "new"}));
    }
}

// Whatever stands at the record's name that is not a record of a candidate of
// the update's own is no trial: said once, removed when it is this user's, and
// no file it names is ever touched. A FIFO there holds nothing up.
TEST_F(TrialFilesTest, OnlyARecordBoundToItsOwnCandidateIsATrial) {
    const fs::path record = installation_.record_path();
    const std::string candidate = ".moskeldemo.update-Ab12Cd";
    const std::string bystander = ".moskeldemo.update-Zz99Zz";
    const auto plant_files = [&] {
        qv::test::write_file(scratch_.path() / candidate, "a candidate");
        qv::test::write_file(scratch_.path() / bystander, "someone's file");
    };
    // Written for the candidate as each case plants it.
    std::string valid;
    const auto naming = [&](const std::string& name) {
        std::string text = valid;
        text.replace(text.find(candidate), candidate.size(), name);
        return text;
    };
    const auto clear = [&] {
        for (const auto& entry : fs::directory_iterator(scratch_.path())) {
            if (entry.path() != program_ && entry.path() != source_) {
                fs::remove_all(entry.path());
            }
        }
    };
    // A third account, neither this user nor the installed program's owner
    // (only root can hand a file to it).
    constexpr uid_t kOther = 65534;
    const bool can_give = ::geteuid() == 0;
    const auto give = [&](const fs::path& path) {
        ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0) << path;
    };
    const struct {
        const char* what;
        std::function<void()> plant;
        bool ours = true;  // the record is this user's, and goes
        bool needs_root = false;
    } cases[] = {
        {"zero bytes", [&] { qv::test::write_file(record, ""); }},
        {"an empty object", [&] { qv::test::write_file(record, "{}"); }},
        {"half a record", [&] { qv::test::write_file(record, valid.substr(0, valid.size() / 2)); }},
        {"one that names the installed program",
         [&] { qv::test::write_file(record, naming("moskeldemo")); }},
        {"one that names a kept program of an older update",
         [&] { qv::test::write_file(record, naming(candidate + "-previous")); }},
        {"one that names a file outside the folder",
         [&] { qv::test::write_file(record, naming("../moskeldemo")); }},
        {"one whose candidate was changed since",
         [&] {
             qv::test::write_file(record, valid);
             qv::test::write_file(scratch_.path() / candidate, "another program");
         }},
        {"one whose candidate is a link",
         [&] {
             fs::remove(scratch_.path() / candidate);
             fs::create_symlink(program_, scratch_.path() / candidate);
             qv::test::write_file(record, record_text(candidate));
         }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0); }},
        {"a folder", [&] { fs::create_directory(record); }},
        {"a link to a valid record",
         [&] {
             qv::test::write_file(scratch_.path() / "elsewhere", valid);
             fs::create_symlink(scratch_.path() / "elsewhere", record);
         }},
        {"a record too long to be one",
         [&] { qv::test::write_file(record, valid + std::string(8192, ' ')); }},
        {"another account's record naming a program of theirs",
         [&] {
             give(scratch_.path() / candidate);
             qv::test::write_file(record, record_text(candidate));
             give(record);
         },
         false, true},
        {"this user's record naming another account's program",
         [&] {
             give(scratch_.path() / candidate);
             qv::test::write_file(record, record_text(candidate));
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        if (c.needs_root && !can_give) {
            continue;
        }
        plant_files();
        valid = record_text(candidate);
        c.plant();
        std::set<std::string> expected = files();
        if (c.ours) {
            expected.erase(record.filename().string());
        }

        const auto started = Clock::now();
        EXPECT_FALSE(installation_.open_trial());
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
        // Gone when this user's; nothing else touched.
        EXPECT_EQ(files(), expected);
        EXPECT_EQ(qv::test::read_file(program_), "the installed program");
    }

    // And the record as an update writes it is a trial.
    clear();
    plant_files();
    qv::test::write_file(record, record_text(candidate));
    const std::optional<TrialRecord> open = installation_.open_trial();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->candidate, candidate);
}

// The record binds its candidate by what a remount keeps: the same files under
// another device number are the same trial.
TEST_F(TrialFilesTest, AFolderMountedAgainKeepsItsTrial) {
    const fs::path staged = installation_.stage(source_);
    installation_.begin_trial(staged, "1.14.2");
    const RemountedFiles remounted;
    const Installation again(program_, remounted);
    std::optional<TrialRecord> open = again.open_trial();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->candidate, staged.filename().string());
    EXPECT_TRUE(fs::exists(staged));

    // Carried on under the new number, then back under the old one: each
    // mount reads what the other wrote, and the pass installs the candidate.
    --open->tries;
    again.write_record(*open);
    const std::optional<TrialRecord> back = installation_.open_trial();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tries, kTrialTries - 1);
    ASSERT_TRUE(again.still_open(*back));
    again.pass(*back);
    EXPECT_EQ(qv::test::read_file(program_), "the new program");
    EXPECT_FALSE(installation_.open_trial());
    EXPECT_EQ(files(), (std::set<std::string>{"moskeldemo", "new"}));
}

// The update's locks: on its own files, which only the folder's writers can
// open, for writing (so a network file system grants them); bounded, whoever
// holds them; and where nothing can be locked, nothing is decided.
TEST_F(TrialFilesTest, LocksAreBoundedAndOnTheUpdatesOwnFiles) {
    {
        const InstallationLock lock(installation_, std::chrono::milliseconds(100));
        ASSERT_TRUE(lock.held()) << lock.why();
        // Only the owner may write it, as only the owner may write the folder.
        EXPECT_EQ(fs::status(installation_.lock_path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // Held: another (another account's start) waits its bound and no longer.
        const auto started = Clock::now();
        const InstallationLock other(installation_, std::chrono::milliseconds(300));
        EXPECT_EQ(other.state(), InstallationLock::State::busy);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    }
    // A folder others may write: so may they the lock.
    fs::permissions(scratch_.path(), fs::perms::all);
    fs::remove(installation_.lock_path());
    {
        const InstallationLock lock(installation_, std::chrono::milliseconds(100));
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(fs::status(installation_.lock_path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    }
    fs::permissions(scratch_.path(), fs::perms::owner_all);

    // Another holds the watch exclusively: a watch is refused within its bound.
    {
        const platform::UniqueFd held(
            ::open(installation_.watch_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
        bool others = false;
        const auto started = Clock::now();
        EXPECT_THROW(TrialWatch(installation_, others), std::system_error);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    }

    // A network file system's rule: both locks are had.
    const NetworkLocks network;
    const Installation remote(program_, network);
    {
        const InstallationLock lock(remote, std::chrono::milliseconds(100));
        EXPECT_TRUE(lock.held()) << lock.why();
        bool others = true;
        const TrialWatch watch(remote, others);
        EXPECT_FALSE(others);
        bool second = false;
        const TrialWatch another(remote, second);
        EXPECT_TRUE(second);
    }

    // No locks at all: nothing is held, and it says why.
    const NoLocks none;
    const InstallationLock refused(Installation(program_, none), std::chrono::milliseconds(100));
    EXPECT_EQ(refused.state(), InstallationLock::State::unsupported);
    EXPECT_NE(refused.why().find("flock"), std::string::npos) << refused.why();

    // A FIFO at the lock's name holds no start up.
    fs::remove(installation_.lock_path());
    ASSERT_EQ(::mkfifo(installation_.lock_path().c_str(), 0600), 0);
    const auto started = Clock::now();
    const InstallationLock fifo(installation_, std::chrono::milliseconds(100));
    EXPECT_EQ(fifo.state(), InstallationLock::State::unsupported);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
}

// A stand-in for a new program on trial: takes over through the hand-over's
// channel with the port of a local API that answers, and then, as its first
// argument says, serves ("serve:0"), or after that many seconds accepts but
// never answers ("hang:1.2"), is killed ("kill:0.3") or aborts ("abort:0.3");
// writes its process id to `told`.pid, and what its starter said (nothing
// when the starter went, "P" for passed) to the file `told`.
constexpr const char* kRunOnTrial = R"(#!/usr/bin/python3
import os, signal, socket, sys, threading, time
action, after = sys.argv[1].split(":")
after, told = float(after), sys.argv[2]
with open(told + ".pid", "w") as out:
    out.write(str(os.getpid()))
channel = socket.socket(fileno=3)
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
channel.sendall(("R%d\n" % server.getsockname()[1]).encode())
assert channel.recv(1) == b"G"
started = time.monotonic()
held = []
def serve():
    while True:
        client, _ = server.accept()
        if action == "hang" and time.monotonic() - started >= after:
            held.append(client)
            continue
        client.recv(4096)
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        client.close()
threading.Thread(target=serve, daemon=True).start()
def end():
    time.sleep(after)
    os.kill(os.getpid(), signal.SIGKILL) if action == "kill" else os.abort()
if action in ("kill", "abort"):
    threading.Thread(target=end, daemon=True).start()
said = channel.recv(1)
with open(told, "w") as out:
    out.write(said.decode())
)";

// A run is decided by what it did until the end of its window, its local API
// asked to the last, and it is told it passed only while the record of its
// trial still stands. What the watcher is told came of the trial is what did,
// whoever decided it: a killed run, or one whose end could not be decided for
// want of the lock, leaves it open; one whose trial another process decided
// meanwhile finds the new program installed or not, whatever it did itself.
TEST_F(TrialFilesTest, ARunIsToldWhatCameOfItsTrialWhoeverDecidedIt) {
    const qv::test::ScopedEnvironment no_display("DISPLAY", std::nullopt);
    const qv::test::ScopedEnvironment no_wayland("WAYLAND_DISPLAY", std::nullopt);
    qv::test::write_file(source_, kRunOnTrial);
    fs::permissions(source_, fs::perms::owner_all);
    WaitLimits limits;
    limits.take_over = std::chrono::seconds(10);
    limits.least_take_over = std::chrono::seconds(1);
    limits.trial = std::chrono::milliseconds(1500);
    limits.unanswered = std::chrono::milliseconds(1000);
    limits.probe = std::chrono::milliseconds(100);
    limits.decide_lock = std::chrono::seconds(1);
    const fs::path told = scratch_.path() / "told";
    // What another process does while the run is watched.
    enum class Other { nothing, removes_the_record, passes_the_trial, holds_the_lock };
    const struct {
        const char* what;
        const char* run;
        Other other;
        TrialEnd end;
        bool needs_agent;
        const char* told;
        bool installed;
    } cases[] = {
        {"it answers to the end", "serve:0", Other::nothing, TrialEnd::passed, false, "P", true},
        {"it hangs just before its window ends", "hang:1.2", Other::nothing, TrialEnd::failed, true,
         "", false},
        {"it is killed", "kill:0.3", Other::nothing, TrialEnd::open, true, "", false},
        {"it aborts while another holds the lock", "abort:0.3", Other::holds_the_lock,
         TrialEnd::open, true, "", false},
        {"another process ended its trial", "serve:0", Other::removes_the_record, TrialEnd::failed,
         false, "", false},
        {"another process passed its trial, then it aborts", "abort:1", Other::passes_the_trial,
         TrialEnd::passed, true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::test::write_file(program_, "the installed program");
        fs::remove(told);
        const fs::path staged = installation_.stage(source_);
        const TrialRecord record = installation_.begin_trial(staged, "1.14.2");
        std::optional<InstallationLock> held;
        if (c.other == Other::holds_the_lock) {
            held.emplace(installation_, std::chrono::milliseconds(100));
            ASSERT_TRUE(held->held());
        }
        std::thread decider;
        if (c.other == Other::removes_the_record || c.other == Other::passes_the_trial) {
            decider = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                if (c.other == Other::passes_the_trial) {
                    installation_.pass(record);
                } else {
                    fs::remove(installation_.record_path());
                }
            });
        }
        const TrialOutcome outcome = RunOnTrial(
            installation_, record, {{c.run, told.string()}, std::nullopt, false}, limits, {});
        if (decider.joinable()) {
            decider.join();
        }
        held.reset();
        EXPECT_EQ(outcome.end, c.end) << outcome.why;
        EXPECT_EQ(outcome.needs_agent, c.needs_agent) << outcome.why;
        if (c.told[0] != '\0') {
            EXPECT_TRUE(
                qv::test::eventually([&] { return fs::exists(told); }, std::chrono::seconds(10)));
        }
        EXPECT_EQ(fs::exists(told) ? qv::test::read_file(told) : "", c.told);
        // A run that was not told serves on: it goes here.
        ::kill(std::stoi(qv::test::read_file(told.string() + ".pid")), SIGKILL);
        EXPECT_EQ(qv::test::read_file(program_),
                  c.installed ? std::string(kRunOnTrial) : "the installed program");
        // Only an open trial still stands, with its new program beside.
        EXPECT_EQ(installation_.still_open(record), c.end == TrialEnd::open);
        if (c.end == TrialEnd::open) {
            installation_.drop(record);
        }
        fs::remove(staged);
    }
}

}  // namespace
}  // namespace qv::update
