#pragma once
// The permission bits of what stands at a path, for tests of files and folders
// that must stay private.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace qv::test {

// The mode's permission bits (07777) of `path` itself: a link is not followed.
inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777u;
}

}  // namespace qv::test
