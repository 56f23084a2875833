#include "update/installation.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "json/json_value.hpp"
#include "platform/system/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

namespace qv::update {
namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionKey = "version";
constexpr const char* kPreviousKey = "previous";
constexpr const char* kDeviceKey = "device";
constexpr const char* kInodeKey = "inode";
constexpr const char* kTriesKey = "tries";

[[noreturn]] void fail(const std::string& call, const fs::path& file, int error = errno) {
    throw std::system_error(error, std::system_category(), call + " " + file.string());
}

// Reads all of a small file; nothing when it is not there or cannot be read.
std::optional<std::string> read_small_file(const fs::path& path) {
    const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> block;
    for (;;) {
        const ssize_t count = ::read(file.get(), block.data(), block.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0 || text.size() > 64 * 1024) {
            return text;
        }
        text.append(block.data(), static_cast<std::size_t>(count));
    }
}

std::uint64_t unsigned_member(const json::JsonMembers& members, const char* key) {
    const std::int64_t value = json::get_value(members, json::kInteger, key).as_int64();
    if (value < 0) {
        QV_THROW(qv::ParseException, std::string("integer out of range: ") + key);
    }
    return static_cast<std::uint64_t>(value);
}

std::string write_record_text(const TrialRecord& record) {
    const json::JsonMembers members{
        {kVersionKey, json::JsonValue(record.version)},
        {kPreviousKey, json::JsonValue(record.previous)},
        {kDeviceKey, json::JsonValue(static_cast<std::int64_t>(record.installed.device))},
        {kInodeKey, json::JsonValue(static_cast<std::int64_t>(record.installed.inode))},
        {kTriesKey, json::JsonValue(static_cast<std::int64_t>(record.tries))},
    };
    return json::write_json_value(json::JsonValue(members));
}

TrialRecord read_record_text(const std::string& text) {
    const json::JsonMembers members = json::read_json_object(text);
    TrialRecord record;
    record.version = json::get_string_value(members, kVersionKey);
    record.previous = json::get_string_value(members, kPreviousKey);
    record.installed.device = unsigned_member(members, kDeviceKey);
    record.installed.inode = unsigned_member(members, kInodeKey);
    const std::uint64_t tries = unsigned_member(members, kTriesKey);
    record.tries = static_cast<int>(std::min<std::uint64_t>(tries, kTrialTries));
    // A name that leads out of the folder is nobody's kept program.
    if (record.previous.empty() || record.previous.find('/') != std::string::npos ||
        record.previous == "." || record.previous == "..") {
        QV_THROW(qv::ParseException, "not a file name: " + record.previous);
    }
    return record;
}

// Copies `source` into the new file `output`, then writes it out.
void copy_into(const fs::path& source, int input, int output, const fs::path& target) {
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
    if (::fsync(output) != 0) {
        fail("fsync", target);
    }
}

// A new file named `pattern` (ending in XXXXXX) in `source`'s stead, with its
// bytes and its mode; its name comes back in `pattern`.
void copy_file_to_new(const fs::path& source, std::string& pattern) {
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

std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
}

Installation::Installation(fs::path program) : program_(std::move(program)) {}

fs::path Installation::record_path() const {
    return folder() / ("." + program_.filename().string() + ".trial");
}

std::string Installation::temporary_prefix() const {
    return "." + program_.filename().string() + ".update-";
}

void Installation::sync_folder() const {
    std::error_code error;
    if (!platform::sync_directory(folder(), error)) {
        throw std::system_error(error, "fsync " + folder().string());
    }
}

fs::path Installation::stage(const fs::path& source) const {
    std::string name = (folder() / (temporary_prefix() + "XXXXXX")).string();
    copy_file_to_new(source, name);
    return name;
}

std::optional<TrialRecord> Installation::open_trial() const {
    const std::optional<std::string> text = read_small_file(record_path());
    if (!text) {
        return std::nullopt;
    }
    TrialRecord record;
    try {
        record = read_record_text(*text);
    } catch (...) {
        log_message(kLogError, "The update's trial record " + record_path().string() +
                                   " cannot be read: " + describe_current_exception());
        return std::nullopt;
    }
    const std::optional<FileIdentity> installed = identity_of(program_);
    if (identity_of(previous_path(record)) && installed == record.installed) {
        return record;
    }
    // Decided already, or overtaken by an installation by hand: nothing to
    // carry on, and nothing to keep.
    LogFormat(kLogInfo, "The trial of %s was over: its record goes", record.version);
    std::error_code ignored;
    if (installed != identity_of(previous_path(record))) {
        fs::remove(previous_path(record), ignored);
    }
    fs::remove(record_path(), ignored);
    platform::sync_directory(folder(), ignored);
    return std::nullopt;
}

TrialRecord Installation::begin_trial(const fs::path& staged, const std::string& version) const {
    std::string kept = staged.string() + "-previous";
    // Another user's file cannot always be linked (protected hard links), and
    // some file systems have no links at all: then the previous program is
    // copied. Either way there is a way back before anything is replaced.
    if (::link(program_.c_str(), kept.c_str()) != 0) {
        const int refused = errno;
        std::string pattern = kept + "-XXXXXX";
        try {
            copy_file_to_new(program_, pattern);
        } catch (const std::system_error& error) {
            throw std::system_error(
                error.code(), "cannot keep the installed program " + program_.string() +
                                  " (link: " + std::strerror(refused) + "; " + error.what() + ")");
        }
        kept = pattern;
        log_message(kLogInfo, "The installed program " + program_.string() +
                                  " is kept by a copy: link: " + std::strerror(refused));
    }
    TrialRecord record;
    record.version = version;
    record.previous = fs::path(kept).filename().string();
    const std::optional<FileIdentity> installed = identity_of(staged);
    if (!installed) {
        ::unlink(kept.c_str());
        fail("stat", staged);
    }
    record.installed = *installed;
    try {
        sync_folder();
        write_record(record);
        if (::rename(staged.c_str(), program_.c_str()) != 0) {
            fail("rename", staged);
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove(record_path(), ignored);
        ::unlink(kept.c_str());
        throw;
    }
    sync_folder();
    return record;
}

void Installation::write_record(const TrialRecord& record) const {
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
        const int error = errno;
        ::unlink(name.c_str());
        fail("write", record_path(), error);
    }
    sync_folder();
}

void Installation::pass(const TrialRecord& record) const {
    std::error_code error;
    fs::remove(record_path(), error);
    sync_folder();
    fs::remove(previous_path(record), error);
}

void Installation::put_back(const TrialRecord& record) const {
    if (::rename(previous_path(record).c_str(), program_.c_str()) != 0) {
        fail("rename", previous_path(record));
    }
    sync_folder();
    std::error_code error;
    fs::remove(record_path(), error);
    sync_folder();
}

InstallationLock::InstallationLock(const Installation& installation,
                                   std::chrono::milliseconds limit)
    : folder_(::open(installation.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!folder_) {
        return;
    }
    held_ = platform::lock_file_within(folder_.get(), limit, std::chrono::milliseconds(10));
    if (!held_ && errno == EWOULDBLOCK) {
        log_message(kLogError, "The update's lock on " + installation.folder().string() +
                                   " was not had within " + std::to_string(limit.count()) + " ms");
    }
}

TrialWatch::TrialWatch(const fs::path& previous, bool& others)
    : file_(::open(previous.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
    struct stat status {};
    if (!file_ || ::fstat(file_.get(), &status) != 0) {
        fail("open", previous);
    }
    previous_ = {static_cast<std::uint64_t>(status.st_dev),
                 static_cast<std::uint64_t>(status.st_ino)};
    // Every watch is taken under the installation's lock, so no other process
    // probes while this one turns its exclusive lock into a shared one.
    others = platform::lock_file(file_.get(), LOCK_EX | LOCK_NB) != 0;
    if (others && errno != EWOULDBLOCK) {
        fail("flock", previous);
    }
    if (platform::lock_file(file_.get(), LOCK_SH) != 0) {
        fail("flock", previous);
    }
}

}  // namespace qv::update
