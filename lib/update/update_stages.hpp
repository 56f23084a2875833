#pragma once
// The hand-over from a running executable to its new version, across three
// processes, since a running program cannot replace its own file:
//
//   old process      RunStageOne: download and unpack into the working folder,
//                    start the new executable there with
//                    "--update-stage-one-json" and the old path; end once it
//                    has taken over (handover.hpp), else run on.
//   stage two        RunStageTwo: wait until the old file is free, put a copy
//                    of itself in its place, start that with "--update-complete"
//                    and its own path; end once it has taken over.
//   updated program  FinishUpdate: wait until the stage-two file is free, tell
//                    whether the update took, remove the working files.
//
// The processes meet through these files, the command line and the
// hand-over's channel.

#include "client_api/tevrin_instance.hpp"
#include "database/database_connection.hpp"
#include "update/update_setting.hpp"
#include "update/version.hpp"

#include <chrono>
#include <filesystem>

namespace qv::update {

// How a stage waits for another process to let go of its executable.
struct WaitLimits {
    std::chrono::milliseconds poll{500};
    // A process that does not end within this time is not waited for any more.
    std::chrono::milliseconds give_up{std::chrono::minutes(10)};
    // How long a started stage has to show that it runs (HandOver).
    std::chrono::milliseconds take_over{std::chrono::seconds(10)};
};

// Downloads the archive of `version` into the working folder (default
// location, then fallback; a reply other than 200 is a failure; an archive
// left by an earlier attempt is removed first), unpacks the executable,
// remembers the hand-over in the store (RememberHandover) and hands over to the
// executable for stage two (HandOver). Returns once it has taken over; the
// caller then ends this process. Throws when any step fails, the download at
// both locations or a stage two that does not take over included: then nothing
// of the update is kept and this process runs on.
void RunStageOne(const qv::tevrin_instance& instance, qv::database::DatabaseConnection& connection,
                 const UpdateSetting& setting, const Version& version,
                 const WaitLimits& limits = {});

// Waits for `old_executable` to be free, replaces the executable of the
// setting's name in its folder with the running one, and hands over to that
// with "--update-complete" and the running one's path. When the replacement
// fails ("Copy file error: category:number" is logged), or the old program
// does not end within the wait limits (another session or another user of the
// installation runs it), nothing of the installed program changes and
// `old_executable` is handed the role instead, so that the user keeps a
// running program. When the replaced program does not take over, the one it
// replaced is put back and handed the role. `process_id` is not used: the
// file alone tells. Throws qv::ParameterException for a path that is not
// absolute, and qv::InvokeProcessException when no program took over.
void RunStageTwo(const std::filesystem::path& old_executable, int process_id,
                 const UpdateSetting& setting, const WaitLimits& limits = {});

// Waits for `stage_two_executable` to be free, then tells whether the running
// executable is the update (the same bytes as the stage-two executable) and
// removes the working folder's executable and archive. Logs why when it is not:
// the caller reports "Update complete." only for true.
bool FinishUpdate(const std::filesystem::path& stage_two_executable, int process_id,
                  const UpdateSetting& setting, const WaitLimits& limits = {});

// Logs "Program running: <path>" and waits one poll interval for as long as
// the program runs; false, logged, when it still runs after the give-up time.
bool WaitWhileProgramRunning(const std::filesystem::path& program, int process_id,
                             const WaitLimits& limits = {});

// Whether some process runs the file; a missing file is not running. Gives the
// file its owner's write right first, which the test needs. `process_id` is not
// used.
bool IsProgramRunning(const std::filesystem::path& program, int process_id);

}  // namespace qv::update
