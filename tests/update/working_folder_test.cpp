// The update's working folder: where it is, that nobody else may use it, and
// what unpacking takes out of an archive from the network.
#include "update/working_folder.hpp"

#include "core/exception.hpp"
#include "support/error_message.hpp"
#include "support/file_contents.hpp"
#include "support/file_mode.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "update/download_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ios>
#include <string>
#include <system_error>
#include <vector>

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using qv::test::mode_of;
using testing::ElementsAre;
using testing::IsEmpty;

// Points XDG_CACHE_HOME at a scratch folder, so every WorkingFolder built here lies under
// scratch_/cache, and writes a small script that archives can carry as the executable.
class WorkingFolderTest : public testing::Test {
protected:
    WorkingFolderTest() {
        setting_.executable_name = "moskeldemo";
        setting_.archive_name = "MoskelDemoUpdate.zip";
        qv::test::write_file(program_, "#!/bin/sh\necho new\n");
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_path())) {
            names.push_back(entry.path().filename().string());
        }
        // Sorted so that ElementsAre comparisons do not depend on the directory's iteration order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_path() const { return scratch_.path() / "cache" / kWorkingFolderName; }

    // Unpacks an archive of `kind` placed where a download puts it; the
    // message of the qv::UnzipError it throws, or "".
    std::string unpack(const std::string& kind, const std::string& path = {}) {
        // The folder object comes first: its construction makes the folder exist, so make_archive
        // can write the archive where a download would put it.
        const WorkingFolder folder(setting_);
        test::make_archive(folder.archive_path(), kind, "moskeldemo", path);
        try {
            folder.unpack_executable();
        } catch (const qv::UnzipError& error) {
            return qv::test::message_of(error);
        }
        return "";
    }

    qv::test::ScratchDirectory scratch_;
    // Declared after scratch_ because its initializer uses scratch_.path(); members are
    // initialized in declaration order, as is program_.
    const qv::test::ScopedEnvironment cache_{"XDG_CACHE_HOME",
                                             (scratch_.path() / "cache").string()};
    const fs::path program_ = scratch_.path() / "program";
    UpdateSetting setting_;
};

TEST_F(WorkingFolderTest, LiesInTheCacheFolderAndIsPrivate) {
    const WorkingFolder folder(setting_);
    EXPECT_EQ(folder.path(), folder_path());
    EXPECT_EQ(folder.archive_path(), folder_path() / "MoskelDemoUpdate.zip");
    EXPECT_EQ(folder.executable_path(), folder_path() / "moskeldemo");
    // Owner-only access, with no umask set by the test.
    EXPECT_EQ(mode_of(folder_path()), 0700u);

    // Once the existing folder is open to group and others, constructing a WorkingFolder throws
    // std::system_error instead of using it.
    fs::permissions(folder_path(), fs::perms(0755));
    EXPECT_THROW(WorkingFolder{setting_}, std::system_error);
}

TEST_F(WorkingFolderTest, NamesOfTheSettingMustBePlainFileNames) {
    // Each name is empty, a dot entry, or holds a path separator; each must be refused both as the
    // executable name and as the archive name.
    for (const std::string name :
         {"", ".", "..", "../moskeldemo", "bin/moskeldemo", "/moskeldemo"}) {
        UpdateSetting setting = setting_;
        setting.executable_name = name;
        EXPECT_THROW(WorkingFolder{setting}, qv::ParameterException) << name;
        setting = setting_;
        setting.archive_name = name;
        EXPECT_THROW(WorkingFolder{setting}, qv::ParameterException) << name;
    }
}

TEST_F(WorkingFolderTest, TakesOnlyTheExecutableOutOfTheArchive) {
    // An earlier attempt left a folder under the executable's name.
    const WorkingFolder folder(setting_);
    // A directory with content at executable_path must give way to the unpacked file rather than
    // stop the unpacking.
    fs::create_directories(folder.executable_path() / "inside");
    EXPECT_EQ(unpack("with_extras", program_.string()), "");
    // The archive's other entries are not unpacked; only the archive and the executable are left.
    EXPECT_THAT(files(), ElementsAre("MoskelDemoUpdate.zip", "moskeldemo"));
    EXPECT_EQ(qv::test::read_file(folder_path() / "moskeldemo"), qv::test::read_file(program_));
}

TEST_F(WorkingFolderTest, ExecutableIsRunnableByItsOwnerAndWritableByNobodyElse) {
    // The laxest umask: whatever keeps others from writing to the program that
    // will be installed is the unpacking's own doing.
    const mode_t old_umask = ::umask(0);
    // Stored setuid and writable by all; stored readable by its owner only.
    const struct {
        const char* kind;
        unsigned mode;
    } cases[] = {{"open_to_all", 0755u}, {"read_only", 0700u}};
    for (const auto& c : cases) {
        EXPECT_EQ(unpack(c.kind), "") << c.kind;
        const unsigned mode = mode_of(folder_path() / "moskeldemo");
        EXPECT_EQ(mode, c.mode) << c.kind << " gave " << std::oct << mode;
    }
    ::umask(old_umask);
}

TEST_F(WorkingFolderTest, RefusesArchivesItCannotTakeTheExecutableFrom) {
    const fs::path outside = scratch_.path() / "outside";
    struct Case {
        const char* kind;
        std::string path;
        std::string failure;
    };
    // Entry names leading out of the folder and a symbolic link are refused by the entry's name; a
    // missing executable, one stored as a folder, and an oversized archive get messages of their
    // own.
    const std::vector<Case> cases = {
        {"parent", "", "Refused entry: ../x"},
        {"absolute", outside.string(), "Refused entry: " + outside.string()},
        {"link", "/bin/sh", "Refused entry: moskeldemo"},
        {"without_executable", "", "The archive holds no executable named moskeldemo"},
        {"executable_is_folder", "", "The archive holds no executable named moskeldemo"},
        {"bomb", "", "Archive exceeds its size limit of 268435456 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unpack(c.kind, c.path), c.failure) << c.kind;
        // Nothing unpacked stays, inside the folder or out of it.
        EXPECT_THAT(files(), ElementsAre("MoskelDemoUpdate.zip")) << c.kind;
        EXPECT_FALSE(fs::exists(outside)) << c.kind;
        EXPECT_FALSE(fs::exists(scratch_.path() / "cache" / "x")) << c.kind;
    }
}

TEST_F(WorkingFolderTest, RemovesItsFiles) {
    EXPECT_EQ(unpack("executable", program_.string()), "");
    qv::test::write_file(folder_path() / "unrelated", "");
    // Only the archive and the executable go; a file of another name stays.
    WorkingFolder(setting_).remove_files();
    EXPECT_THAT(files(), ElementsAre("unrelated"));
    // A second call, with both files already gone, neither throws nor touches the rest.
    WorkingFolder(setting_).remove_files();
    EXPECT_THAT(files(), ElementsAre("unrelated"));
}

}  // namespace
}  // namespace qv::update
