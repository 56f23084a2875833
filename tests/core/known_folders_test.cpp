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
}

}  // namespace
