#pragma once
// The life of the application after the entry has decided to run it: the
// update switches, else the local API, the updater, the window and the loop,
// then everything taken down in reverse.

#include "core/command_line.hpp"
#include "platform/system/named_mutex.hpp"
#include "ui/product_setting.hpp"
#include "update/update_setting.hpp"

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <optional>

namespace tevrin {

// The edition's update setting, its locations as the environment may set them.
boost::shared_ptr<qv::update::UpdateSetting> make_update_setting();

// TEVRIN_USER_WAIT_SECONDS, how long a question waits for the user instead of
// ten minutes (so that a test of the whole program need not wait that long):
// nothing when unset; anything but a whole number of seconds above 0 throws.
std::optional<std::chrono::milliseconds> UserWaitLimitFromEnvironment();

// By when, at start-up, the user must have an agent whatever an update does:
// a time after the program's start.
std::chrono::steady_clock::time_point StartupDeadline();

// What a run leaves in the single-instance lock for later starts: its kind,
// then its process id.
inline constexpr const char* kDesktopRunNote = "desktop";
inline constexpr const char* kHeadlessRunNote = "headless";

// The exit code: 0, or 1 when there is no desktop to run the window on.
// Exceptions leave to the entry. `running` is the single-instance lock the
// process holds. `update_failed`: this start found the update's trial failed
// (qv::update::TakePartInTrial), and tells the user.
int RunApplication(const qv::CommandLineArguments& arguments,
                   const boost::shared_ptr<settings::ProductSetting>& settings,
                   qv::platform::NamedMutex& running, bool update_failed = false);

}  // namespace tevrin
