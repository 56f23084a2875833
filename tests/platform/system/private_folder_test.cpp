#include "platform/system/private_folder.hpp"

#include "support/file_contents.hpp"
#include "support/file_mode.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qv::platform::PrivateFolder;
using qv::test::mode_of;
using qv::test::ScopedEnvironment;

TEST(PrivateFolder, WorkingFolderPathFollowsTheCacheFolder) {
    using Variable = std::optional<std::string>;
    struct Case {
        const char* what;
        Variable cache;
        Variable home;
        std::string expected;
    };
    const std::string fallback =
        (fs::temp_directory_path() / "work-").string() + std::to_string(::geteuid());
    const std::vector<Case> cases = {
        {"cache variable", "/xdg/cache", "/home/u", "/xdg/cache/work"},
        {"home fallback", {}, "/home/u", "/home/u/.cache/work"},
        {"relative paths do not count", "cache", "/home/u", "/home/u/.cache/work"},
        {"nothing to go by", {}, {}, fallback},
    };
    for (const Case& c : cases) {
        const ScopedEnvironment cache("XDG_CACHE_HOME", c.cache);
        const ScopedEnvironment home("HOME", c.home);
        EXPECT_EQ(qv::platform::user_working_folder_path("work"), c.expected) << c.what;
    }
}

TEST(PrivateFolder, CreatesTheFolderAndItsParentsForTheOwnerOnly) {
    qv::test::ScratchDirectory scratch;
    const fs::path path = scratch.path() / "cache" / "work";
    EXPECT_EQ(PrivateFolder(path).path(), path);
    EXPECT_EQ(mode_of(scratch.path() / "cache"), 0700u);
    EXPECT_EQ(mode_of(path), 0700u);
    // The second time it takes what is there.
    qv::test::write_file(path / "kept", "kept");
    EXPECT_EQ(PrivateFolder(path).path(), path);
    EXPECT_EQ(qv::test::read_file(path / "kept"), "kept");
}

TEST(PrivateFolder, RefusesAFolderOthersCouldUse) {
    qv::test::ScratchDirectory scratch;
    const fs::path target = scratch.path() / "elsewhere";
    fs::create_directory(target);
    fs::permissions(target, fs::perms(0700));
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        bool needs_root;
    };
    const std::vector<Case> cases = {
        {"open to the group",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0770);
         },
         false},
        {"open to all",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0755);
         },
         false},
        {"others may only enter",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0701);
         },
         false},
        {"a link to a private folder",
         [&](const fs::path& p) { fs::create_directory_symlink(target, p); }, false},
        {"a file", [](const fs::path& p) { qv::test::write_file(p, ""); }, false},
        {"another user's",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         true},
    };
    int number = 0;
    for (const Case& c : cases) {
        if (c.needs_root && ::geteuid() != 0) {
            continue;
        }
        const fs::path path = scratch.path() / ("case" + std::to_string(++number));
        c.prepare(path);
        const unsigned before = mode_of(path);
        EXPECT_THROW(PrivateFolder{path}, std::system_error) << c.what;
        EXPECT_EQ(mode_of(path), before) << c.what;
    }
    EXPECT_EQ(mode_of(target), 0700u);
}

TEST(PrivateFolder, NewFilesAreCreatedExclusivelyAndNeverThroughALink) {
    qv::test::ScratchDirectory scratch;
    const PrivateFolder folder(scratch.path() / "work");
    const fs::path file = folder.path() / "archive.zip";
    {
        const qv::platform::UniqueFd created = qv::platform::create_new_file(file);
        ASSERT_TRUE(created);
        ASSERT_EQ(::write(created.get(), "new", 3), 3);
    }
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(qv::test::read_file(file), "new");
    EXPECT_THROW(qv::platform::create_new_file(file), std::system_error);
    EXPECT_EQ(qv::test::read_file(file), "new");

    // A link planted under the name, to a file or to where one would be made.
    const fs::path victim = scratch.path() / "victim";
    qv::test::write_file(victim, "victim");
    fs::create_symlink(victim, folder.path() / "to-file");
    fs::create_symlink(scratch.path() / "planted", folder.path() / "to-nothing");
    EXPECT_THROW(qv::platform::create_new_file(folder.path() / "to-file"), std::system_error);
    EXPECT_THROW(qv::platform::create_new_file(folder.path() / "to-nothing"), std::system_error);
    EXPECT_EQ(qv::test::read_file(victim), "victim");
    EXPECT_FALSE(fs::exists(scratch.path() / "planted"));
}

TEST(PrivateFolder, UniqueFoldersInsideAreNewAndPrivate) {
    qv::test::ScratchDirectory scratch;
    const PrivateFolder folder(scratch.path() / "work");
    const fs::path first = folder.create_unique_folder("unpack");
    const fs::path second = folder.create_unique_folder("unpack");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), folder.path());
    EXPECT_EQ(first.filename().string().rfind("unpack-", 0), 0u);
    EXPECT_EQ(mode_of(first), 0700u);
    EXPECT_TRUE(fs::is_empty(second));
}

}  // namespace
