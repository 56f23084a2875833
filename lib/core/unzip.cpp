#include "core/unzip.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"

#include "platform/system/files.hpp"

#include <minizip/unzip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qv {
namespace {

struct ArchiveCloser {
    void operator()(unzFile archive) const { unzClose(archive); }
};
using ArchiveHandle = std::unique_ptr<void, ArchiveCloser>;

// The fixed message, and what failed beside it.
template <class... Info>
[[noreturn]] void fail(const std::string& message, const Info&... info) {
    QV_THROW_WITH(qv::UnzipError, qv::ErrorMessage(message), info...);
}

// A failure of `call` on the file at `path`, with the system's error.
[[noreturn]] void fail_on_file(const char* message, const char* call,
                               const std::filesystem::path& path, std::error_code error) {
    fail(message, qv::FailedCall(call), qv::ErrorCode(error.value()),
         qv::ErrorText(error.message()), qv::ErrorFile(path.string()));
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The entry opened for reading; closed by close(), which reports a CRC mismatch,
// or else on the way out of an error.
class OpenEntry {
public:
    explicit OpenEntry(unzFile archive) : archive_(archive) {
        const int result = unzOpenCurrentFile(archive_);
        if (result != UNZ_OK) {
            fail("Could not open file", qv::FailedCall("unzOpenCurrentFile"),
                 qv::ErrorCode(result));
        }
    }
    OpenEntry(const OpenEntry&) = delete;
    OpenEntry& operator=(const OpenEntry&) = delete;
    ~OpenEntry() {
        if (archive_ != nullptr) {
            unzCloseCurrentFile(archive_);
        }
    }

    int read(char* buffer, unsigned size) { return unzReadCurrentFile(archive_, buffer, size); }

    void close() {
        const int result = unzCloseCurrentFile(std::exchange(archive_, nullptr));
        if (result != UNZ_OK) {
            fail(FormatString("Error: %s", result), qv::FailedCall("unzCloseCurrentFile"),
                 qv::ErrorCode(result));
        }
    }

private:
    unzFile archive_;
};

// The file an entry is written to. Unless kept, it is closed and removed on the
// way out of an error, so no damaged copy stays behind under the entry's name.
class Destination {
public:
    Destination(std::filesystem::path path, unsigned permissions) : path_(std::move(path)) {
        std::error_code error;
        file_ = platform::create_file_for_writing(path_, permissions, error);
        if (file_ == nullptr) {
            fail_on_file("Could not open file", "open", path_, error);
        }
    }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    ~Destination() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!kept_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }

    void write(const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file_) != size) {
            fail_on_file("Could not write file", "fwrite", path_, last_error());
        }
    }

    // Buffered data reaches the disk here; a failure shows only now.
    void close() {
        if (std::fclose(std::exchange(file_, nullptr)) != 0) {
            fail_on_file("Could not write file", "fclose", path_, last_error());
        }
    }

    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    bool kept_ = false;
};

struct EntryInfo {
    std::string name;
    unsigned long external_attributes = 0;
};

// Names may be longer than any fixed buffer: ask for the length first.
EntryInfo read_entry_info(unzFile archive) {
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        fail("Could not read file info");
    }
    std::vector<char> name(info.size_filename + 1);
    if (unzGetCurrentFileInfo64(archive, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
        fail("Could not read file info");
    }
    return {std::string(name.data(), info.size_filename), info.external_fa};
}

// Unix file-type and permission bits live in the high half of the external attributes.
unsigned long unix_mode(const EntryInfo& entry) {
    return (entry.external_attributes >> 16) & 0xFFFF;
}

constexpr unsigned long kFileTypeMask = 0170000;
constexpr unsigned long kSymbolicLink = 0120000;

// The mode an entry is created with, before the umask: its owner, group and other
// bits (never setuid, setgid or sticky), or the usual default when the archive was
// made where there are none; the owner may always read and write, so that a later
// update can replace what this one wrote.
unsigned creation_mode(const EntryInfo& entry, unsigned fallback, unsigned owner_bits) {
    const auto permissions = static_cast<unsigned>(unix_mode(entry) & 0777);
    return (permissions != 0 ? permissions : fallback) | owner_bits;
}

// The archive comes from the network: an entry may only write below the target.
void refuse_unsafe(const EntryInfo& entry) {
    const std::string& name = entry.name;
    bool unsafe = name.empty() || name.front() == '/' || name.front() == '\\' ||
                  name.find('\0') != std::string::npos ||
                  (unix_mode(entry) & kFileTypeMask) == kSymbolicLink;
    std::size_t start = 0;
    while (!unsafe && start <= name.size()) {
        const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        unsafe = name.compare(start, end - start, "..") == 0;
        start = end + 1;
    }
    if (unsafe) {
        fail(FormatString("Refused entry: %s", name));
    }
}

// The bytes an archive may still write: a small archive can hold entries that
// inflate to far more than the disk can take.
class ByteBudget {
public:
    explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}

    void spend(std::size_t bytes) {
        if (bytes > limit_ - spent_) {
            fail("Archive exceeds its size limit of " + std::to_string(limit_) + " bytes");
        }
        spent_ += bytes;
    }

private:
    std::uint64_t limit_;
    std::uint64_t spent_ = 0;
};

void extract_file(unzFile archive, const EntryInfo& info, const std::filesystem::path& destination,
                  ByteBudget& budget) {
    OpenEntry entry(archive);
    Destination file(destination, creation_mode(info, 0666, 0600));
    std::array<char, 8192> buffer;
    for (;;) {
        const int read = entry.read(buffer.data(), buffer.size());
        if (read == 0) {
            break;
        }
        if (read < 0) {
            fail(FormatString("Error: %s", read), qv::FailedCall("unzReadCurrentFile"),
                 qv::ErrorCode(read), qv::ErrorFile(info.name));
        }
        budget.spend(static_cast<std::size_t>(read));
        file.write(buffer.data(), static_cast<std::size_t>(read));
    }
    file.close();
    entry.close();
    file.keep();
}

void extract_directory(const EntryInfo& entry, const std::filesystem::path& destination) {
    std::error_code error;
    if (platform::create_directory(destination, creation_mode(entry, 0777, 0700), error)) {
        return;
    }
    if (error == std::errc::file_exists) {
        fail_on_file("Failed to create directory", "mkdir", destination, error);
    }
    throw std::filesystem::filesystem_error("create_directory", destination, error);
}

// The modes are given at creation, so the umask applies to them: an entry stored
// world-writable does not come out world-writable where the user's files do not.
void extract_entry(unzFile archive, const std::filesystem::path& target, ByteBudget& budget) {
    const EntryInfo entry = read_entry_info(archive);
    refuse_unsafe(entry);
    const std::filesystem::path destination = target / entry.name;
    if (entry.name.back() == '/') {
        extract_directory(entry, destination);
    } else {
        extract_file(archive, entry, destination, budget);
    }
}

}  // namespace

void unzip(const std::filesystem::path& archive_path, const std::filesystem::path& target,
           std::uint64_t byte_limit) {
    const ArchiveHandle archive(unzOpen64(archive_path.c_str()));
    unz_global_info64 global;
    if (!archive || unzGetGlobalInfo64(archive.get(), &global) != UNZ_OK) {
        fail("Could not read file global info");
    }
    ByteBudget budget(byte_limit);
    for (ZPOS64_T index = 0; index < global.number_entry; ++index) {
        if (index > 0 && unzGoToNextFile(archive.get()) != UNZ_OK) {
            fail("Could not read next file");
        }
        extract_entry(archive.get(), target, budget);
    }
}

}  // namespace qv
