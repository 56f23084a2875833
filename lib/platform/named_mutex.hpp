#pragma once
// A name that marks a running program: it exists while any process that opened
// it is alive, so a second start can tell that one is running, and the processes
// of an update, which open it too, keep it in existence across the hand-over.
//
// On Linux it is a lock file in the user's runtime folder: each holder keeps a
// shared lock on it for life; a process that can take an exclusive lock finds no
// holder. The descriptor is close-on-exec, so a started program holds the name
// only if it opens it itself.

#include <filesystem>
#include <optional>
#include <string>

namespace qv::platform {

class NamedMutex {
public:
    // Opens the name in `folder` and holds it until destroyed. A name that cannot
    // be opened (no usable folder, a file in the way) is held by nobody and counts
    // as not existing before.
    NamedMutex(const std::string& name, const std::filesystem::path& folder);
    // The same in the user's runtime folder.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Another process held the name when it was opened.
    bool already_existed() const { return already_existed_; }
    bool held() const { return descriptor_ >= 0; }

private:
    void open(const std::string& name, const std::filesystem::path& folder);

    int descriptor_ = -1;
    bool already_existed_ = false;
};

// The folder for this user's run-time files: $XDG_RUNTIME_DIR when it is an
// absolute folder owned by this user and closed to others, else a folder
// /tmp/tevrin-<uid> made for the purpose (0700, owned by this user). Nothing when
// neither can be had: a folder of that name owned by someone else or open to
// others is never used.
std::optional<std::filesystem::path> user_runtime_folder();

}  // namespace qv::platform
