#pragma once
// Unpacks a zip archive (the self-update's download) into a folder.

#include <cstdint>
#include <filesystem>

namespace qv {

// Extracts every entry of `archive` below `target`, in archive order, writing at
// most `byte_limit` bytes of content in all. Throws qv::UnzipError (or the
// file-system error of a folder that cannot be made); entries extracted before
// the failure stay. Refused: names that are absolute or lead out of `target`,
// symbolic links, and an archive whose entries would write more than the limit.
// Files and folders are made with the archive's permission bits less the umask,
// always readable and writable by their owner, never setuid, setgid or sticky.
void unzip(const std::filesystem::path& archive, const std::filesystem::path& target,
           std::uint64_t byte_limit);

}  // namespace qv
