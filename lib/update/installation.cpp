/*
 * Stages a copy of a new program beside the installed one, records its trial in a small JSON file
 * bound to that copy, and finally renames the copy over the program (pass) or removes both (drop).
 * Every read of the record goes through open_trial, which refuses anything that is not a bounded
 * regular file of an allowed owner naming a candidate that still matches its binding. It logs what
 * it refuses and removes it when the effective user owns it. File status and lock calls go through
 * FileCalls so that a test can replace them. InstallationLock and TrialWatch open their files
 * through open_lock_file and retry non-blocking flock every 10 ms until a deadline.
 */
#include "update/installation.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "json/json_value.hpp"
#include "platform/system/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

namespace qv::update {
namespace fs = std::filesystem;

namespace {

// The keys that write_record_text and read_record_text share. Changing one makes every record
// already on disk unreadable, and open_trial would then reject it.
constexpr const char* kVersionKey = "version";
constexpr const char* kCandidateKey = "candidate";
constexpr const char* kInodeKey = "inode";
constexpr const char* kSizeKey = "size";
constexpr const char* kModifiedKey = "modified_ns";
constexpr const char* kTriesKey = "tries";

// How long the watch's shared hold is asked for, under the installation's lock.
constexpr std::chrono::seconds kWatchLimit{1};

// `error` defaults to errno as it stands at the call. A caller that runs other calls between the
// failure and fail(), as write_record does with unlink, must save errno first and pass it in.
[[noreturn]] void fail(const std::string& call, const fs::path& file, int error = errno) {
    throw std::system_error(error, std::system_category(), call + " " + file.string());
}

// The modification time is folded into nanoseconds. For example, tv_sec 1700000000 and tv_nsec 5
// give 1700000000000000005, which fits an int64 for seconds up to about 9.2e9.
FileIdentity identity_from(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

// Reads `key` as a JSON integer through get_value. A missing or mistyped member raises there, and
// open_trial's catch-all turns that into a rejected record.
std::int64_t signed_member(const json::JsonMembers& members, const char* key) {
    return json::get_value(members, json::kInteger, key).as_int64();
}

// Negative values are refused rather than cast, or -1 would become 18446744073709551615 as an
// inode or size.
std::uint64_t unsigned_member(const json::JsonMembers& members, const char* key) {
    const std::int64_t value = signed_member(members, key);
    if (value < 0) {
        QV_THROW(qv::ParseException, std::string("integer out of range: ") + key);
    }
    return static_cast<std::uint64_t>(value);
}

// Unsigned fields go out as int64, and unsigned_member casts them back on reading.
std::string write_record_text(const TrialRecord& record) {
    const json::JsonMembers members{
        {kVersionKey, json::JsonValue(record.version)},
        {kCandidateKey, json::JsonValue(record.candidate)},
        {kInodeKey, json::JsonValue(static_cast<std::int64_t>(record.binding.inode))},
        {kSizeKey, json::JsonValue(static_cast<std::int64_t>(record.binding.size))},
        {kModifiedKey, json::JsonValue(record.binding.modified_ns)},
        {kTriesKey, json::JsonValue(static_cast<std::int64_t>(record.tries))},
    };
    return json::write_json_value(json::JsonValue(members));
}

TrialRecord read_record_text(const std::string& text) {
    const json::JsonMembers members = json::read_json_object(text);
    TrialRecord record;
    record.version = json::get_string_value(members, kVersionKey);
    record.candidate = json::get_string_value(members, kCandidateKey);
    record.binding.inode = unsigned_member(members, kInodeKey);
    record.binding.size = unsigned_member(members, kSizeKey);
    record.binding.modified_ns = signed_member(members, kModifiedKey);
    const std::uint64_t tries = unsigned_member(members, kTriesKey);
    // Tries are clamped to kTrialTries. A record claiming 1000 tries reads as 2, so no record can
    // grant more runs than a fresh trial. Negative counts never get here, because unsigned_member
    // refuses them.
    record.tries = static_cast<int>(std::min<std::uint64_t>(tries, kTrialTries));
    return record;
}

// Copies `source` into the new file `output`, then writes it out.
void copy_into(const fs::path& source, int input, int output, const fs::path& target) {
    // A 64 KiB stack buffer. EINTR is retried, a read of 0 is end of file, and write_all must
    // place every byte read.
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        const ssize_t count = ::read(input, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            fail("read", source);
        }
        if (count == 0) {
            break;
        }
        if (!platform::write_all(output, buffer.data(), static_cast<std::size_t>(count))) {
            fail("write", target);
        }
    }
    // The bytes must reach the disk before begin_trial syncs the folder and writes a record naming
    // this file.
    if (::fsync(output) != 0) {
        fail("fsync", target);
    }
}

// A new file named `pattern` (ending in XXXXXX) in `source`'s stead, with its
// bytes and its mode; its name comes back in `pattern`.
void copy_file_to_new(const fs::path& source, std::string& pattern) {
    // mkostemp fills in the XXXXXX of `pattern` in place, so the caller gets the real name back
    // there. The mode is masked with 0777, which drops setuid, setgid and sticky bits. Any failure
    // after the file exists unlinks it, so no half-written copy is left under a candidate name.
    const platform::UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!input || ::fstat(input.get(), &status) != 0) {
        fail("open", source);
    }
    const platform::UniqueFd output(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!output) {
        fail("mkostemp", pattern);
    }
    try {
        if (::fchmod(output.get(), status.st_mode & 0777) != 0) {
            fail("fchmod", pattern);
        }
        copy_into(source, input.get(), output.get(), pattern);
    } catch (...) {
        ::unlink(pattern.c_str());
        throw;
    }
}

}  // namespace

int FileCalls::status(int descriptor, struct stat& out) const {
    return ::fstat(descriptor, &out);
}

int FileCalls::link_status(const fs::path& path, struct stat& out) const {
    return ::lstat(path.c_str(), &out);
}

int FileCalls::lock(int descriptor, int operation) const {
    return platform::lock_file(descriptor, operation);
}

// One instance, built on first use and living until the process ends. That lets Installation keep
// a reference to it as its default.
const FileCalls& system_file_calls() {
    static const FileCalls calls;
    return calls;
}

// Example for program "app": the prefix ".app.update-" has 12 characters, so the name must have
// exactly 18. ".app.update-Ab12cd" passes; ".app.update-Ab12c" and ".app.update-Ab12c_" do not. An
// empty program name is always refused.
bool is_candidate_name(const std::string& name, const std::string& program_name) {
    const std::string prefix = "." + program_name + ".update-";
    if (program_name.empty() || name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Example: "/opt/x/.app.update-Ab12cd" has its last ".update-" at 4, so the program is "app" and
// the result is "/opt/x/app". The test mark < 2 refuses names with nothing between the leading dot
// and the mark. Because rfind finds the last mark, a program named "a.update-b" still splits
// correctly.
fs::path installed_path_for(const fs::path& running) {
    const std::string name = running.filename().string();
    static const std::string kMark = ".update-";
    const std::size_t mark = name.rfind(kMark);
    if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2) {
        return running;
    }
    const std::string program = name.substr(1, mark - 1);
    return is_candidate_name(name, program) ? running.parent_path() / program : running;
}

Installation::Installation(fs::path program, const FileCalls& calls)
    : program_(std::move(program)), calls_(calls) {}

fs::path Installation::record_path() const {
    return folder() / ("." + program_.filename().string() + ".trial");
}

fs::path Installation::lock_path() const {
    return folder() / ("." + program_.filename().string() + ".trial-lock");
}

fs::path Installation::watch_path() const {
    return folder() / ("." + program_.filename().string() + ".trial-watch");
}

// Must produce the same prefix that is_candidate_name checks, or every staged copy would fail
// open_trial's name check.
std::string Installation::temporary_prefix() const {
    return "." + program_.filename().string() + ".update-";
}

// Throws on failure. pass and drop call sync_directory themselves instead, because once a rename
// or removal has happened they can only log.
void Installation::sync_folder() const {
    std::error_code error;
    if (!platform::sync_directory(folder(), error)) {
        throw std::system_error(error, "fsync " + folder().string());
    }
}

// Uses lstat, so a symlinked program yields the link's owner. A missing program yields nothing,
// and then comparisons against it never match, so only the effective user's files are accepted.
std::optional<uid_t> Installation::program_owner() const {
    struct stat status {};
    if (calls_.link_status(program_, status) != 0) {
        return std::nullopt;
    }
    return status.st_uid;
}

fs::path Installation::stage(const fs::path& source) const {
    std::string name = (folder() / (temporary_prefix() + "XXXXXX")).string();
    copy_file_to_new(source, name);
    return name;
}

// With an unknown owner the record is only logged. Removal needs the effective user to own it.
void Installation::reject_record(const std::string& why, std::optional<uid_t> owner) const {
    const bool ours = owner == ::geteuid();
    log_message(kLogError, "The update's trial record " + record_path().string() +
                               " is no trial: " + why + (ours ? " (removed)" : ""));
    if (ours) {
        std::error_code ignored;
        fs::remove(record_path(), ignored);
        platform::sync_directory(folder(), ignored);
    }
}

std::optional<TrialRecord> Installation::open_trial() const {
    // Not followed, and never waited on: a FIFO or a device there is no record.
    const platform::UniqueFd file(
        ::open(record_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        const int error = errno;
        struct stat status {};
        const bool there = calls_.link_status(record_path(), status) == 0;
        reject_record(std::string("open: ") + std::strerror(error),
                      there ? std::optional<uid_t>(status.st_uid) : std::nullopt);
        return std::nullopt;
    }
    struct stat status {};
    if (calls_.status(file.get(), status) != 0) {
        reject_record(std::string("fstat: ") + std::strerror(errno), std::nullopt);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        reject_record("not a regular file", status.st_uid);
        return std::nullopt;
    }
    const std::optional<uid_t> installer = program_owner();
    if (status.st_uid != ::geteuid() && status.st_uid != installer) {
        reject_record("owned by user " + std::to_string(status.st_uid), status.st_uid);
        return std::nullopt;
    }
    // The size is checked before reading. The buffer still takes one byte more than the limit, so
    // a file that grew after fstat is caught at 436 when 4097 bytes arrive.
    if (static_cast<std::uint64_t>(status.st_size) > kRecordSizeLimit) {
        reject_record(std::to_string(status.st_size) + " bytes", status.st_uid);
        return std::nullopt;
    }
    std::string text(kRecordSizeLimit + 1, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t count = ::read(file.get(), text.data() + have, text.size() - have);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            reject_record(std::string("read: ") + std::strerror(errno), status.st_uid);
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        have += static_cast<std::size_t>(count);
    }
    if (have > kRecordSizeLimit) {
        reject_record("longer than " + std::to_string(kRecordSizeLimit) + " bytes", status.st_uid);
        return std::nullopt;
    }
    text.resize(have);
    TrialRecord record;
    try {
        record = read_record_text(text);
    } catch (...) {
        reject_record("cannot be read: " + describe_current_exception(), status.st_uid);
        return std::nullopt;
    }
    // The name must follow the update's naming. Otherwise a record could point at the installed
    // program, at "..", or at any other file in the folder.
    if (!is_candidate_name(record.candidate, program_.filename().string())) {
        reject_record("names \"" + record.candidate + "\", not a new program of the update's",
                      status.st_uid);
        return std::nullopt;
    }
    struct stat candidate {};
    // lstat, so the candidate itself must be a regular file with the record's owner. A file
    // replaced under the same name differs in inode, size or modification time.
    if (calls_.link_status(candidate_path(record), candidate) != 0 || !S_ISREG(candidate.st_mode) ||
        candidate.st_uid != status.st_uid || identity_from(candidate) != record.binding) {
        reject_record("its new program " + record.candidate + " is not the one it was written for",
                      status.st_uid);
        return std::nullopt;
    }
    return record;
}

bool Installation::still_open(const TrialRecord& record) const {
    // Goes through open_trial again, so a record that became invalid in the meantime is rejected,
    // and possibly removed, here as well. Tries are not compared, so a rewrite that only lowers
    // tries still counts as the same trial.
    const std::optional<TrialRecord> open = open_trial();
    return open && open->candidate == record.candidate && open->binding == record.binding;
}

bool Installation::installed_from(const TrialRecord& record) const {
    struct stat installed {};
    // A rename keeps inode, size and time, so after pass() the program matches the binding. A
    // program that is a symlink never matches, since lstat does not follow it.
    return calls_.link_status(program_, installed) == 0 && S_ISREG(installed.st_mode) &&
           identity_from(installed) == record.binding;
}

TrialRecord Installation::begin_trial(const fs::path& staged, const std::string& version) const {
    // A trial whose pass could not put the candidate in the program's place
    // is not begun: the program's name must lead to a program.
    struct stat installed {};
    if (calls_.link_status(program_, installed) != 0) {
        fail("stat", program_);
    }
    if (!S_ISREG(installed.st_mode)) {
        fail("stat", program_, S_ISDIR(installed.st_mode) ? EISDIR : EINVAL);
    }
    struct stat status {};
    if (calls_.link_status(staged, status) != 0) {
        fail("stat", staged);
    }
    // tries keeps its default of kTrialTries.
    TrialRecord record;
    record.version = version;
    record.candidate = staged.filename().string();
    record.binding = identity_from(status);
    // The candidate's bytes are on the disk (stage() wrote them out); its name
    // and then the record are made durable before anything runs it.
    sync_folder();
    write_record(record);
    return record;
}

void Installation::write_record(const TrialRecord& record) const {
    // A temporary file renamed over the record: readers see the old record or the new one, never a
    // partial one. mkostemp creates the file 0600, hence the fchmod to 0644.
    std::string name = record_path().string() + "-XXXXXX";
    const platform::UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file) {
        fail("mkostemp", name);
    }
    const std::string text = write_record_text(record);
    // Read by every user of the installation, written by whoever decides.
    if (::fchmod(file.get(), 0644) != 0 ||
        !platform::write_all(file.get(), text.data(), text.size()) || ::fsync(file.get()) != 0 ||
        ::rename(name.c_str(), record_path().c_str()) != 0) {
        // Saved before unlink can overwrite errno.
        const int error = errno;
        // A cut here leaves no temporary record behind for good: it is ours
        // and of no use to anyone.
        ::unlink(name.c_str());
        fail("write", record_path(), error);
    }
    // Makes the rename durable.
    sync_folder();
}

void Installation::pass(const TrialRecord& record) const {
    // The rename comes first, so a failure changes nothing. A record that outlives the rename
    // names a file that no longer exists: open_trial rejects it, while installed_from still
    // recognises the program by the binding.
    if (::rename(candidate_path(record).c_str(), program_.c_str()) != 0) {
        fail("rename", candidate_path(record));
    }
    std::error_code error;
    if (!platform::sync_directory(folder(), error)) {
        // Installed all the same: only a machine going down right now would
        // find the previous program back.
        log_message(kLogError, "The new program is installed, but fsync " + folder().string() +
                                   ": " + error.message());
    }
    fs::remove(record_path(), error);
    platform::sync_directory(folder(), error);
}

void Installation::drop(const TrialRecord& record) const {
    std::error_code error;
    // The record first: a candidate without a record is a leftover, never run.
    if (!fs::remove(record_path(), error) && error) {
        log_message(kLogError, "The update's trial record " + record_path().string() +
                                   " was not removed: " + error.message());
    }
    platform::sync_directory(folder(), error);
    if (!fs::remove(candidate_path(record), error) && error) {
        log_message(kLogError, "The new program " + candidate_path(record).string() +
                                   " was not removed: " + error.message());
    }
}

platform::UniqueFd Installation::open_lock_file(const fs::path& path, std::string& why) const {
    // For reading and writing: a network file system grants an exclusive lock
    // only on a file open for writing. Never followed, never waited on.
    // Another user's file is opened without O_CREAT: a folder with the sticky
    // bit refuses that to protect it.
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    platform::UniqueFd file(::open(path.c_str(), kFlags));
    // Open first, create only when missing. O_EXCL with a retry on EEXIST covers two processes
    // creating the file at once: the loser opens the winner's file.
    if (!file && errno == ENOENT) {
        file = platform::UniqueFd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
        if (!file && errno == EEXIST) {
            file = platform::UniqueFd(::open(path.c_str(), kFlags));
        }
    }
    if (!file) {
        why = std::string("open: ") + std::strerror(errno) + " " + path.string();
        return {};
    }
    struct stat status {};
    if (calls_.status(file.get(), status) != 0) {
        why = std::string("fstat: ") + std::strerror(errno) + " " + path.string();
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        why = "not a regular file: " + path.string();
        return {};
    }
    // program_owner() is compared as an optional, so when the program is missing only the
    // effective user's files pass.
    if (status.st_uid != ::geteuid() && status.st_uid != program_owner()) {
        why = "owned by user " + std::to_string(status.st_uid) + ": " + path.string();
        return {};
    }
    if (status.st_uid == ::geteuid()) {
        // Writable by those who may write the folder, and by nobody else.
        struct stat folder_status {};
        mode_t mode = 0600;
        if (::stat(folder().c_str(), &folder_status) == 0) {
            // Example: a folder of mode 0775 yields 0660, and one of 0777 yields 0666. This also
            // undoes the umask applied at creation. The fchmod's result is not checked.
            mode |= (folder_status.st_mode & S_IWGRP) != 0 ? 0060 : 0;
            mode |= (folder_status.st_mode & S_IWOTH) != 0 ? 0006 : 0;
        }
        if ((status.st_mode & 07777) != mode) {
            ::fchmod(file.get(), mode);
        }
    }
    return file;
}

InstallationLock::InstallationLock(const Installation& installation,
                                   std::chrono::milliseconds limit) {
    file_ = installation.open_lock_file(installation.lock_path(), why_);
    if (!file_) {
        state_ = State::unsupported;
        return;
    }
    // With a limit of zero there is exactly one try, then the lock reports busy. Any errno other
    // than EWOULDBLOCK means flock cannot work on this file at all.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (installation.calls().lock(file_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            state_ = State::unsupported;
            why_ = std::string("flock: ") + std::strerror(errno) + " " +
                   installation.lock_path().string();
            return;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            state_ = State::busy;
            why_ = "the lock " + installation.lock_path().string() + " was not had within " +
                   std::to_string(limit.count()) + " ms";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state_ = State::held;
}

TrialWatch::TrialWatch(const Installation& installation, bool& others) {
    std::string why;
    file_ = installation.open_lock_file(installation.watch_path(), why);
    if (!file_) {
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted), why);
    }
    // Every watch is taken under the installation's lock, so no other process
    // of ours probes while this one turns its exclusive lock into a shared one.
    others = installation.calls().lock(file_.get(), LOCK_EX | LOCK_NB) != 0;
    if (others && errno != EWOULDBLOCK) {
        fail("flock", installation.watch_path());
    }
    const auto give_up = std::chrono::steady_clock::now() + kWatchLimit;
    // flock converts without atomicity, so the shared request can briefly meet another holder. It
    // is retried for kWatchLimit, and the hold lasts as long as file_ stays open.
    while (installation.calls().lock(file_.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
            fail("flock", installation.watch_path());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qv::update
