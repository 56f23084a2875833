#include "core/unzip.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"

#include <minizip/unzip.h>
#include <sys/stat.h>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

struct ArchiveCloser {
    void operator()(unzFile archive) const { unzClose(archive); }
};
using ArchiveHandle = std::unique_ptr<void, ArchiveCloser>;

[[noreturn]] void fail(const std::string& message) {
    QV_THROW(qv::UnzipError, message);
}

// The entry opened for reading; closed by close(), which reports a CRC mismatch,
// or else on the way out of an error.
class OpenEntry {
public:
    explicit OpenEntry(unzFile archive) : archive_(archive) {
        if (unzOpenCurrentFile(archive_) != UNZ_OK) {
            fail("Could not open file");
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
            fail(FormatString("Error: %s", result));
        }
    }

private:
    unzFile archive_;
};

// The file an entry is written to. Unless kept, it is closed and removed on the
// way out of an error, so no damaged copy stays behind under the entry's name.
// "e": a process another thread starts meanwhile must not inherit it.
class Destination {
public:
    explicit Destination(boost::filesystem::path path)
        : path_(std::move(path)), file_(std::fopen(path_.c_str(), "wbe")) {
        if (file_ == nullptr) {
            fail("Could not open file");
        }
    }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    ~Destination() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!kept_) {
            boost::system::error_code ignored;
            boost::filesystem::remove(path_, ignored);
        }
    }

    void write(const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file_) != size) {
            fail("Could not write file");
        }
    }

    // Buffered data reaches the disk here; a failure shows only now.
    void close() {
        if (std::fclose(std::exchange(file_, nullptr)) != 0) {
            fail("Could not write file");
        }
    }

    void keep() { kept_ = true; }

private:
    boost::filesystem::path path_;
    std::FILE* file_;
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

// The archive comes from the network: an entry may only write below the target.
void refuse_unsafe(const EntryInfo& entry) {
    const std::string& name = entry.name;
    bool unsafe = name.empty() || name.front() == '/' || name.front() == '\\' ||
                  name.find('\0') != std::string::npos || (unix_mode(entry) & S_IFMT) == S_IFLNK;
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

void extract_file(unzFile archive, const boost::filesystem::path& destination) {
    OpenEntry entry(archive);
    Destination file(destination);
    std::array<char, 8192> buffer;
    for (;;) {
        const int read = entry.read(buffer.data(), buffer.size());
        if (read == 0) {
            break;
        }
        if (read < 0) {
            fail(FormatString("Error: %s", read));
        }
        file.write(buffer.data(), static_cast<std::size_t>(read));
    }
    file.close();
    entry.close();
    file.keep();
}

void extract_entry(unzFile archive, const boost::filesystem::path& target) {
    const EntryInfo entry = read_entry_info(archive);
    refuse_unsafe(entry);
    const boost::filesystem::path destination = target / entry.name;
    if (entry.name.back() == '/') {
        if (!boost::filesystem::create_directory(destination)) {
            fail("Failed to create directory");
        }
    } else {
        extract_file(archive, destination);
    }
    // Only the owner, group and other bits: an archive never makes a file setuid,
    // setgid or sticky.
    const auto permissions = static_cast<boost::filesystem::perms>(unix_mode(entry) & 0777);
    boost::filesystem::permissions(destination, permissions | boost::filesystem::add_perms);
}

}  // namespace

void unzip(const boost::filesystem::path& archive_path, const boost::filesystem::path& target) {
    const ArchiveHandle archive(unzOpen64(archive_path.c_str()));
    unz_global_info64 global;
    if (!archive || unzGetGlobalInfo64(archive.get(), &global) != UNZ_OK) {
        fail("Could not read file global info");
    }
    for (ZPOS64_T index = 0; index < global.number_entry; ++index) {
        if (index > 0 && unzGoToNextFile(archive.get()) != UNZ_OK) {
            fail("Could not read next file");
        }
        extract_entry(archive.get(), target);
    }
}

}  // namespace qv
