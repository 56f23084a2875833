#include "core/known_folders.hpp"

#include "core/exception.hpp"
#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

namespace {

using qv::test::ScopedEnvironment;

TEST(KnownFolders, EnvironmentOverridesAreTaken) {
    ScopedEnvironment local("TEVRIN_LOCAL_APP_DATA", "/scratch/local");
    ScopedEnvironment common("TEVRIN_COMMON_APP_DATA", "/scratch/common");
    EXPECT_EQ(qv::local_app_data_path(), boost::filesystem::path("/scratch/local"));
    EXPECT_EQ(qv::common_app_data_path(), boost::filesystem::path("/scratch/common"));
}

TEST(KnownFolders, AnUnresolvableFolderThrowsDirectoryNotFound) {
    ScopedEnvironment local("TEVRIN_LOCAL_APP_DATA", std::nullopt);
    ScopedEnvironment xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnvironment home("HOME", std::nullopt);
    EXPECT_THROW(qv::local_app_data_path(), qv::DirectoryNotFound);
    // Whoever must set one of them learns which.
    try {
        qv::local_app_data_path();
    } catch (const qv::DirectoryNotFound&) {
        EXPECT_EQ(qv::describe_current_exception_in_one_line(),
                  "no folder for the user's data: none of TEVRIN_LOCAL_APP_DATA, XDG_DATA_HOME "
                  "and HOME is set to an absolute path");
    }
}

}  // namespace
