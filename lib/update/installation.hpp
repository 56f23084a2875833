#pragma once
// The folder of the installed program, where an update leaves what every
// process of every user of the installation must be able to find, whoever
// watches and whatever ended the processes of the update:
//
//   <name>                          the installed program
//   .<name>.update-XXXXXX           a new program on its way into place
//   .<name>.update-XXXXXX-previous  the program it replaced, kept until the
//                                   new one has served
//   .<name>.trial                   the record of the trial (JSON)
//
// The record is written, durably, before the new program takes the place, and
// removed only once the trial is decided: as a system updated beside its old
// self counts the boots of the new one until it marks itself good, a start of
// the program that finds the record and nobody watching carries the trial on,
// a bounded number of times, and then puts the previous program back.
//
// Every decision (begin, carry on, pass, put back) is taken under an
// exclusive lock on the folder, so that two users of one installation never
// decide at once; each process that watches a run on trial holds the kept
// previous program with a shared lock for as long as it watches.

#include "platform/system/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::update {

// Which file a name leads to.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The file at `path` itself (a link is not followed); nothing when none is there.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// How many more times a start may run the version on trial once the process
// that watched it is gone without a verdict.
inline constexpr int kTrialTries = 2;

struct TrialRecord {
    std::string version;     // on trial, as "1.14.2"
    std::string previous;    // the kept previous program's name in the folder
    FileIdentity installed;  // the installed program that is on trial
    int tries = kTrialTries;
};

class Installation {
public:
    // `program`: the installed program's path.
    explicit Installation(std::filesystem::path program);

    const std::filesystem::path& program() const { return program_; }
    std::filesystem::path folder() const { return program_.parent_path(); }
    std::filesystem::path record_path() const;
    std::filesystem::path previous_path(const TrialRecord& record) const {
        return folder() / record.previous;
    }
    // What every temporary file of an update in this folder begins with.
    std::string temporary_prefix() const;

    // A copy of `source` beside the program, under a temporary name, written
    // out with the mode of `source`: what begin_trial puts in place. Throws
    // std::system_error naming the call and the file.
    std::filesystem::path stage(const std::filesystem::path& source) const;

    // The trial that is open: its record, when the previous program it names
    // is there and the installed program is the one on trial. A record that no
    // longer fits (a trial decided before its record went, a program installed
    // by hand since) is removed with the file it kept. A record that cannot be
    // read counts as none. Under the lock.
    std::optional<TrialRecord> open_trial() const;

    // Keeps the installed program as the previous one (by a hard link, else by
    // a copy, where links are refused), records the trial of `version`, then
    // puts `staged` in the program's place; each step made durable before the
    // next. Throws std::system_error when the previous program cannot be kept
    // or the record not written: nothing is then changed, `staged` is left to
    // the caller. Under the lock.
    TrialRecord begin_trial(const std::filesystem::path& staged, const std::string& version) const;

    // Writes `record` durably in place of the one there. Under the lock.
    void write_record(const TrialRecord& record) const;

    // The trial passed: the record goes, then the previous program. Under the lock.
    void pass(const TrialRecord& record) const;

    // The trial failed: the previous program goes back in the program's place,
    // then the record goes. Throws std::system_error when it cannot be put
    // back (the record then stays). Under the lock.
    void put_back(const TrialRecord& record) const;

private:
    void sync_folder() const;

    std::filesystem::path program_;
};

// The exclusive lock under which decisions about the installation's trial are
// taken; waited for `limit` at most. Where the folder cannot be locked (a file
// system without locks), held() is false and the caller goes on without it.
class InstallationLock {
public:
    explicit InstallationLock(const Installation& installation,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool held() const { return held_; }

private:
    platform::UniqueFd folder_;
    bool held_ = false;
};

// A process's hold on the kept previous program while it watches a run on
// trial: a shared lock, released when this goes (or the process ends).
class TrialWatch {
public:
    // Opens and holds `previous`; throws std::system_error when it cannot.
    // `others` tells whether another process watched already: a start that
    // finds nobody watching carries the trial on. Under the lock.
    TrialWatch(const std::filesystem::path& previous, bool& others);

    // The kept file, to tell later whether it went back into place.
    const FileIdentity& previous() const { return previous_; }

private:
    platform::UniqueFd file_;
    FileIdentity previous_;
};

}  // namespace qv::update
