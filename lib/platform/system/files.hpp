#pragma once
// Files and folders the agent creates.
//
// Those that hold a user's data are readable by that user alone. The
// database passphrase is built from values inside the program, so the file
// modes are what keeps other users of the machine out of the stored secrets.
//
// Folders are made 0700 and files 0600 whatever the umask; an existing folder or
// file that this user owns is tightened to the same when it is opened, so data
// written by an earlier, laxer version is covered too. Objects of other owners
// are left as they are (their mode is not ours to change).

#include "platform/system/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qv::platform {

// Creates one folder level with mode 0700; an existing folder counts as success
// and is tightened. Returns false with `error` set when neither works (a file in
// the way, a missing parent, no permission).
bool create_private_directory(const std::filesystem::path& folder, std::error_code& error);

// Opens `file` for appending, creating it with mode 0600 when missing and
// tightening it when it exists. The stream is closed on exec, so no process the
// agent starts inherits it. Null with `error` set on failure; a symbolic link
// at `file` is refused, not followed (std::errc::too_many_symbolic_link_levels).
std::FILE* open_private_file_for_append(const std::filesystem::path& file, std::error_code& error);

// Creates `file` empty with mode 0600 when missing (nothing is truncated) and
// tightens it when it exists, so that a library that creates the file itself
// with its own default mode finds it there already private.
// A symbolic link at `file` is refused as by open_private_file_for_append.
bool create_private_file(const std::filesystem::path& file, std::error_code& error);

// create_private_file that keeps the file open (for reading, closed on exec),
// so the caller can tell later whether a name still leads to that very file.
// An empty descriptor with `error` set on failure.
UniqueFd open_private_file(const std::filesystem::path& file, std::error_code& error);

// open_private_file that leaves an existing file's mode as it is, for a file
// not yet known to be the caller's own: it is tightened with tighten_open_file
// once it is.
UniqueFd open_file_created_private(const std::filesystem::path& file, std::error_code& error);

// Drops the group and other bits of the open file when this user owns it.
bool tighten_open_file(int descriptor, std::error_code& error);

// Drops the group and other bits of an existing file this user owns. A missing
// file, or one of another owner, is left alone and counts as success.
bool tighten_private_file(const std::filesystem::path& file, std::error_code& error);

// Creates (or truncates) `file` for writing. A new file gets `permissions` less
// the umask, as the user's own programs would make it; an existing one keeps its
// mode. Closed on exec. Null with `error` set on failure.
std::FILE* create_file_for_writing(const std::filesystem::path& file, unsigned permissions,
                                   std::error_code& error);

// Creates one folder level with `permissions` less the umask. An existing one
// gives false with `error` equal to std::errc::file_exists.
bool create_directory(const std::filesystem::path& folder, unsigned permissions,
                      std::error_code& error);

// Makes what was created, renamed or removed in `folder` durable: a rename is
// not on the disk until its folder is, whatever became of the file itself.
// False with `error` set when the folder cannot be opened or written out.
bool sync_directory(const std::filesystem::path& folder, std::error_code& error);

// flock(2) on `descriptor`, asked again when a signal cuts the wait short: 0, or
// -1 with errno set (EWOULDBLOCK when LOCK_NB finds the lock held).
int lock_file(int descriptor, int operation);

// An exclusive lock_file() on `descriptor`, asked again every `poll` until
// `limit` has passed: true once held; false with errno set, EWOULDBLOCK when
// another held it all the while.
bool lock_file_within(int descriptor, std::chrono::milliseconds limit,
                      std::chrono::milliseconds poll);

// The stream's position in bytes from the start of the file; -1 when unknown.
std::int64_t stream_position(std::FILE* stream);

}  // namespace qv::platform
