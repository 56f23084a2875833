#pragma once
// The folder of the installed program, where an update leaves what every
// process of every user of the installation must be able to find, whoever
// watches and whatever ended the processes of the update:
//
//   <name>                  the installed program: the one that has served
//   .<name>.update-XXXXXX   a new program on its way: on trial while a record
//                           names it, else a leftover
//   .<name>.trial           the record of the trial (JSON)
//   .<name>.trial-lock      the lock under which every decision is taken
//   .<name>.trial-watch     held shared by every process that watches a run
//
// As a system updated beside its old self boots the new slot through the old,
// trusted loader and makes it the default only once it booted well, the new
// program runs from beside the installed one and is renamed over it only once
// its trial passed. Until then every start runs the installed program, which
// carries the trial on (a bounded number of times) or drops it.
//
// Nothing here trusts the folder: a record counts only when it is a regular
// file of bounded size, owned by this user or the installed program's owner,
// naming a file of the update's own naming, bound to that very file. The lock
// files are the update's own, writable by the installation's writers alone,
// and opened for writing, as network file systems need for an exclusive lock.
// Every lock wait is bounded.

#include "platform/system/unique_fd.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::update {

// The file system calls whose answers the trial depends on, so that a test can
// stand in for a file system that behaves otherwise (another device number
// after a remount, locks as a network file system emulates them).
class FileCalls {
public:
    virtual ~FileCalls() = default;
    virtual int status(int descriptor, struct stat& out) const;                          // fstat
    virtual int link_status(const std::filesystem::path& path, struct stat& out) const;  // lstat
    virtual int lock(int descriptor, int operation) const;                               // flock
};
const FileCalls& system_file_calls();

// What binds a record to its candidate. Not the device number: the same files
// mounted again (another loop device, file systems mounted in another order)
// keep their inode, size and time of last modification, but not their device.
struct FileIdentity {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// How many more times a start may run the version on trial once the process
// that watched it is gone without a verdict.
inline constexpr int kTrialTries = 2;

// The most a record may hold; anything longer is no record of ours.
inline constexpr std::size_t kRecordSizeLimit = 4096;

struct TrialRecord {
    std::string version;    // on trial, as "1.14.2"
    std::string candidate;  // the new program's name in the folder
    FileIdentity binding;   // the candidate it was written for
    int tries = kTrialTries;
};

// Whether `name` is of the update's own naming for the program `program_name`:
// ".<program_name>.update-" and six letters or digits.
bool is_candidate_name(const std::string& name, const std::string& program_name);

// The installed program that `running` stands for: a candidate runs on trial
// for the program beside it, and hands that path on (the next update's calling
// program), never its own temporary name. Any other path is itself.
std::filesystem::path installed_path_for(const std::filesystem::path& running);

class Installation {
public:
    // `program`: the installed program's path.
    explicit Installation(std::filesystem::path program,
                          const FileCalls& calls = system_file_calls());

    const std::filesystem::path& program() const { return program_; }
    std::filesystem::path folder() const { return program_.parent_path(); }
    std::filesystem::path record_path() const;
    std::filesystem::path lock_path() const;
    std::filesystem::path watch_path() const;
    std::filesystem::path candidate_path(const TrialRecord& record) const {
        return folder() / record.candidate;
    }
    // What every temporary file of an update in this folder begins with.
    std::string temporary_prefix() const;
    const FileCalls& calls() const { return calls_; }

    // A copy of `source` beside the program, under a temporary name, written
    // out with the mode of `source`. Throws std::system_error naming the call
    // and the file.
    std::filesystem::path stage(const std::filesystem::path& source) const;

    // The trial that is open: its record, when it is one (see above) and its
    // candidate is the file it was written for. Anything else is no trial: it
    // is logged once, and removed when it is this user's. No other file is
    // touched. Under the lock.
    std::optional<TrialRecord> open_trial() const;

    // Whether `record`'s trial is still the one open: the same candidate,
    // bound to the same file. Under the lock.
    bool still_open(const TrialRecord& record) const;

    // Whether the installed program is `record`'s candidate, renamed into
    // place when its trial passed (a rename keeps what binds it). Under the lock.
    bool installed_from(const TrialRecord& record) const;

    // Records the trial of `version` for the candidate `staged` (a file that
    // stage() made), durably. The installed program is not touched. Throws
    // std::system_error when the record cannot be written. Under the lock.
    TrialRecord begin_trial(const std::filesystem::path& staged, const std::string& version) const;

    // Writes `record` durably in place of the one there. Under the lock.
    void write_record(const TrialRecord& record) const;

    // The trial passed: the candidate is renamed over the installed program,
    // then the record goes. Throws std::system_error when the rename fails
    // (nothing changed then); a folder that cannot be synced afterwards is
    // logged, the program is installed all the same. Under the lock.
    void pass(const TrialRecord& record) const;

    // The trial failed or is given up: the candidate and the record go, the
    // installed program stays. What cannot be removed is logged. Under the lock.
    void drop(const TrialRecord& record) const;

    // Opens one of the update's lock files, created when missing with write
    // rights for those who may write the folder. Empty with `why` set when it
    // is not a regular file of this user or the installed program's owner.
    platform::UniqueFd open_lock_file(const std::filesystem::path& path, std::string& why) const;

private:
    void sync_folder() const;
    std::optional<uid_t> program_owner() const;
    // Logs why the record is no trial, and removes it when it is this user's.
    void reject_record(const std::string& why, std::optional<uid_t> owner) const;

    std::filesystem::path program_;
    const FileCalls& calls_;
};

// The exclusive lock under which decisions about the installation's trial are
// taken, waited for `limit` at most. A lock not had decides nothing.
class InstallationLock {
public:
    enum class State { held, busy, unsupported };
    InstallationLock(const Installation& installation, std::chrono::milliseconds limit);
    bool held() const { return state_ == State::held; }
    State state() const { return state_; }
    // Why it is not held, for the log.
    const std::string& why() const { return why_; }

private:
    platform::UniqueFd file_;
    State state_ = State::busy;
    std::string why_;
};

// A process's hold on the trial while it watches a run: a shared lock on the
// update's watch file, released when this goes (or the process ends).
class TrialWatch {
public:
    // Takes the hold; throws std::system_error when it cannot within a second.
    // `others` tells whether another process watched already: a start that
    // finds nobody watching carries the trial on. Under the lock.
    TrialWatch(const Installation& installation, bool& others);

private:
    platform::UniqueFd file_;
};

}  // namespace qv::update
