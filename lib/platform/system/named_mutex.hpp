#pragma once
// A name that marks a running program: it exists while any process that opened
// it is alive, so a second start can tell that one is running, and the processes
// of an update, which open it too, keep it in existence across the hand-over.
//
// On Linux it is a lock file: each holder keeps a shared lock on it for life; a
// process that can take an exclusive lock finds no holder. The descriptor is
// close-on-exec, so a started program holds the name only if it opens it itself.
// The file is never reached through a link and must belong to this user: a name
// that anyone else could point elsewhere or hold would let a second start run
// as a first one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

class NamedMutex {
public:
    // Opens the name in `folder` and holds it until destroyed: the processes
    // that meet there are those that give the same folder (the program gives
    // its data folder, so one runs on one store). Throws std::system_error
    // naming the file when it cannot be held there: a link, a file of another
    // owner or no regular file at the name, a folder that cannot be written.
    // Throws std::invalid_argument for a name that is not a plain file name.
    NamedMutex(const std::string& name, const std::filesystem::path& folder);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Another process held the name when it was opened.
    bool already_existed() const { return already_existed_; }
    // The lock file that is held.
    const std::filesystem::path& path() const { return path_; }

    // A line the running program leaves in the lock file for later starts to
    // read (what kind of run it is). The first holder begins with none; a
    // later holder replaces it. False when it could not be written.
    bool leave_note(std::string_view note);
    // What was left, at most a short line; empty when nothing was, or it
    // cannot be read.
    std::string note() const;

private:
    void open(const std::string& name, const std::filesystem::path& folder);

    int descriptor_ = -1;
    bool already_existed_ = false;
    std::filesystem::path path_;
};

// The folder for this user's run-time files: $XDG_RUNTIME_DIR when it is an
// absolute folder owned by this user and closed to others, else a folder
// /tmp/tevrin-<uid> made for the purpose (0700, owned by this user). Nothing when
// neither can be had: a folder of that name owned by someone else or open to
// others is never used.
std::optional<std::filesystem::path> user_runtime_folder();

}  // namespace qv::platform
