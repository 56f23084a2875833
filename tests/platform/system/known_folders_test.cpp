/*
 * Tests known_folder_path, which chooses a folder in order: the agent's own override variable,
 * then an XDG variable, then a path under HOME. For common application data, a writable machine
 * folder comes before the XDG variable. check sets all three variables for each case through
 * ScopedEnvironment, which restores them at scope end. An override that is not an absolute path
 * throws invalid_argument naming the variable.
 */
#include "platform/system/known_folders.hpp"

#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qv::platform::KnownFolder;
using qv::test::ScopedEnvironment;
using Variable = std::optional<std::string>;

// One environment setup: each Variable is nullopt for unset, and expected is nullopt when no
// folder can be found.
struct Case {
    const char* what;
    Variable overridden;
    Variable xdg;
    Variable home;
    std::optional<std::string> expected;
};

// The same machine_folder is passed for every case, and only the common_app_data tests give it a
// meaning.
void check(KnownFolder folder, const char* override_name, const char* xdg_name,
           const std::vector<Case>& cases, const std::filesystem::path& machine_folder) {
    for (const Case& c : cases) {
        ScopedEnvironment overridden(override_name, c.overridden);
        ScopedEnvironment xdg(xdg_name, c.xdg);
        ScopedEnvironment home("HOME", c.home);
        const auto path = qv::platform::known_folder_path(folder, machine_folder);
        // The path is compared as its string text, and an absent path must match nullopt.
        EXPECT_EQ(path ? std::optional(path->string()) : std::nullopt, c.expected) << c.what;
    }
}

TEST(KnownFolders, LocalApplicationData) {
    // XDG_DATA_HOME counts only if it is absolute and non-empty. Otherwise HOME/.local/share is
    // used, and with neither variable set there is no folder.
    check(KnownFolder::local_app_data, "TEVRIN_LOCAL_APP_DATA", "XDG_DATA_HOME",
          {
              {"override first", "/scratch/local", "/xdg", "/home/u", "/scratch/local"},
              {"xdg variable", {}, "/xdg", "/home/u", "/xdg"},
              {"home fallback", {}, {}, "/home/u", "/home/u/.local/share"},
              {"a relative xdg path does not count",
               {},
               "rel/xdg",
               "/home/u",
               "/home/u/.local/share"},
              {"an empty xdg path does not count", {}, "", "/home/u", "/home/u/.local/share"},
              {"nothing to go by", {}, {}, {}, std::nullopt},
          },
          "/var/lib");
}

// The scratch folder exists and is writable, so it wins over XDG_STATE_HOME. A missing folder is
// passed over for XDG_STATE_HOME, and after that HOME/.local/state.
TEST(KnownFolders, CommonApplicationDataPrefersAWritableMachineFolder) {
    qv::test::ScratchDirectory scratch;
    const std::filesystem::path writable = scratch.path();
    check(KnownFolder::common_app_data, "TEVRIN_COMMON_APP_DATA", "XDG_STATE_HOME",
          {
              {"override first", "/scratch/common", "/state", "/home/u", "/scratch/common"},
              {"machine folder", {}, "/state", "/home/u", writable.string()},
          },
          writable);
    // A folder that is not there stands for one the user may not write to.
    const std::filesystem::path missing = scratch.path() / "missing";
    check(KnownFolder::common_app_data, "TEVRIN_COMMON_APP_DATA", "XDG_STATE_HOME",
          {
              {"state variable", {}, "/state", "/home/u", "/state"},
              {"home fallback", {}, {}, "/home/u", "/home/u/.local/state"},
              {"nothing to go by", {}, {}, {}, std::nullopt},
          },
          missing);
}

// Set on purpose, the agent's own variables are never passed over: a value that
// is no absolute path is refused, naming the variable.
TEST(KnownFolders, TheAgentsOwnVariablesRefuseAnythingButAnAbsolutePath) {
    const std::pair<KnownFolder, const char*> variables[] = {
        {KnownFolder::local_app_data, "TEVRIN_LOCAL_APP_DATA"},
        {KnownFolder::common_app_data, "TEVRIN_COMMON_APP_DATA"},
    };
    for (const auto& [folder, name] : variables) {
        // Empty, relative, dot-relative and tilde values are all refused, and the tilde is not
        // expanded.
        for (const char* value : {"", "data", "./data", "~/data"}) {
            ScopedEnvironment overridden(name, value);
            ScopedEnvironment home("HOME", "/home/u");
            // HOME is set, so falling through would return a folder; only a throw passes.
            try {
                qv::platform::known_folder_path(folder, "/nonexistent");
                ADD_FAILURE() << name << "=" << value << " was taken";
            } catch (const std::invalid_argument& refused) {
                // The message must contain the variable's name.
                EXPECT_NE(std::string(refused.what()).find(name), std::string::npos)
                    << refused.what();
            }
        }
    }
}

}  // namespace
