#pragma once
// Unpacks a zip archive (the self-update's download) into a folder.

#include <boost/filesystem/path.hpp>

namespace qv {

// Extracts every entry of `archive` below `target`, in archive order. Throws
// qv::UnzipError (or the file-system error of a folder or permission change);
// entries extracted before the failure stay. Refused entries: names that are
// absolute or lead out of `target`, and symbolic links.
void unzip(const boost::filesystem::path& archive, const boost::filesystem::path& target);

}  // namespace qv
