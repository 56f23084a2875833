#pragma once
// The hand-over from a running executable to its new version, across three
// processes, since a running program cannot replace its own file:
//
//   old process      RunStageOne: download and unpack into the working folder,
//                    start the new executable there with
//                    "--update-stage-one-json" and the old path; end once it
//                    has taken over (handover.hpp), else run on.
//   stage two        RunStageTwo: wait until the old process has ended, put a
//                    copy of itself in place of the old file (the old one kept
//                    aside), start that with "--update-complete" and its own
//                    path; once it has taken over (its local API answers), watch
//                    it on trial, and put the old program back and start it when
//                    the new one ends abnormally within the trial.
//   updated program  FinishUpdate: tell whether the update took, remove the
//                    working files; then take over.
//
// The processes meet through these files, the command line and the
// hand-over's channel.

#include "client_api/tevrin_instance.hpp"
#include "database/database_connection.hpp"
#include "update/update_setting.hpp"
#include "update/version.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

namespace qv::update {

// How a stage waits for another process to let go of its executable.
struct WaitLimits {
    std::chrono::milliseconds poll{500};
    // A process that does not end within this time is not waited for any more.
    std::chrono::milliseconds give_up{std::chrono::minutes(10)};
    // How long a started stage has to show that it runs (HandOver).
    std::chrono::milliseconds take_over{std::chrono::seconds(10)};
    // How long an updated program that has taken over is on trial: ending
    // abnormally within it brings the old program back.
    std::chrono::milliseconds trial{std::chrono::seconds(60)};
};

// Downloads the archive of `version` into the working folder (default
// location, then fallback; a reply other than 200 is a failure; an archive
// left by an earlier attempt is removed first), unpacks the executable,
// remembers the hand-over in the store (RememberHandover) and hands over to the
// executable for stage two (HandOver), within the bounds of the thread's
// DownloadBounds: their stop ends the hand-over, and their deadline (at
// start-up, a short one) bounds it, though never below a second. Returns once it
// has taken over; the caller then ends this process. Throws when any step
// fails, the download at both locations or a stage two that does not take over
// included: then nothing of the update is kept and this process runs on.
// `startup_deadline`, at start-up, goes to stage two (StageOneArgument).
void RunStageOne(
    const qv::tevrin_instance& instance, qv::database::DatabaseConnection& connection,
    const UpdateSetting& setting, const Version& version, const WaitLimits& limits = {},
    std::optional<std::chrono::steady_clock::time_point> startup_deadline = std::nullopt);

// Waits for the process that started this one to end (through the hand-over's
// channel; without one, for `old_executable` to be free), replaces the
// executable of the setting's name in its folder with the running one by a
// rename (a process of another user that runs the old file keeps its copy),
// and hands over to that with "--update-complete" and the running one's path.
// When the replacement fails ("Copy file error: category:number" is logged),
// or the old program does not end within the wait limits, nothing of the
// installed program changes and `old_executable` is handed the role instead,
// so that the user keeps a running program. When the replaced program does not
// take over, or ends abnormally on trial, the one it replaced is put back and
// handed the role; at start-up (`startup_deadline` given) the replaced program
// has until that deadline to take over, not the whole take-over limit, so that
// the user has an agent again soon after. SIGTERM or SIGINT before the new
// program has taken over puts the old one back and ends stage two.
// `process_id` is not used. Throws qv::ParameterException for a path that is
// not absolute, and qv::InvokeProcessException when no program took over.
void RunStageTwo(
    const std::filesystem::path& old_executable, int process_id, const UpdateSetting& setting,
    const WaitLimits& limits = {},
    std::optional<std::chrono::steady_clock::time_point> startup_deadline = std::nullopt);

// Tells whether the running program is the update (the same bytes as the
// stage-two executable, however the running file is named now) and removes the
// working folder's executable and archive. Logs why when it is not: the caller
// reports "Update complete." only for true. A program that a hand-over started
// does not wait for the stage-two executable, whose process watches it on
// trial; any other waits for it to be free first.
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
