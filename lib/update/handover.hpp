#pragma once
// Handing the single-instance role from one process of an update to the next,
// so that the role is never free on the way and a program that does not take
// over never leaves the user without an agent.
//
// The next process gets one end of a socket pair as its descriptor 3, named by
// the environment variable TEVRIN_HANDOVER_FD. Once it holds the role it sends
// one byte; the starter answers with one byte and ends soon after. A starter
// that hears nothing within its limit, or sees the next process end first, ends
// that process and keeps the role and its work: it runs on.

#include "database/database_connection.hpp"
#include "update/update_setting.hpp"
#include "update/version.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::update {

// Starts `executable` with `arguments` and waits, at most `limit`, until it
// holds the single-instance role. Returns then; the caller ends soon after.
// Throws qv::InvokeProcessException saying why when it cannot be started, ends
// first (its exit code or signal), or stays silent past `limit` (it is then
// ended): the caller keeps its role and runs on.
void HandOver(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
              std::chrono::milliseconds limit);

// Called by every process once it holds the single-instance role. In a process
// that HandOver started: tells the starter, and waits at most `limit` for its
// answer; false when none comes (the starter gave up and runs on, or ended),
// and this process must end. True in every other process.
bool AcceptHandover(std::chrono::milliseconds limit = std::chrono::seconds(10));

// Within this time after a version was handed over, a start does not hand it
// over again: when that hand-over did not take, the publication is broken, and
// each start would otherwise download it and wait for it in vain.
inline constexpr std::chrono::hours kHandoverRetryPause{12};

// Remembers in the store that `version` is being handed over now.
void RememberHandover(qv::database::DatabaseConnection& connection, const Version& version);

// When `version` was handed over less than kHandoverRetryPause ago, the time it
// was, in seconds since the epoch.
std::optional<std::int64_t> RecentHandover(qv::database::DatabaseConnection& connection,
                                           const Version& version);

// Removes what updates that did not finish left: this user's temporary copies
// of the program beside the running one, and the update's working files. Only for a process that
// holds the single-instance role and runs no update, so that no update of this user's can be using
// them.
void RemoveUpdateLeftovers(const UpdateSetting& setting);

}  // namespace qv::update
