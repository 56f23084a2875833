#pragma once
// The hand-over from a running executable to its new version, across three
// processes, since a running program cannot replace its own file:
//
//   old process      RunStageOne: download and unpack into the working folder,
//                    start the new executable there with
//                    "--update-stage-one-json" and the old path; end once it
//                    has taken over (handover.hpp), else run on.
//   stage two        RunStageTwo: copy itself beside the installed file under
//                    the update's temporary name, wait until the old process
//                    has ended, record the trial of that copy
//                    (installation.hpp), start it from there with
//                    "--update-complete" and its own path, and watch it on
//                    trial (trial.hpp): only when it passes is it renamed over
//                    the installed program; when it fails, the copy goes and
//                    the installed program, untouched, is started.
//   updated program  FinishUpdate: tell whether the update took, remove the
//                    working files; then take over.
//
// The processes meet through these files, the command line and the
// hand-over's channel.

#include "client_api/tevrin_instance.hpp"
#include "database/database_connection.hpp"
#include "update/trial.hpp"
#include "update/update_setting.hpp"
#include "update/version.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

namespace qv::update {

// Downloads the archive of `version` into the working folder (default
// location, then fallback; a reply other than 200 is a failure; an archive
// left by an earlier attempt is removed first), unpacks the executable,
// remembers the hand-over in the store (RememberHandover) and hands over to the
// executable for stage two (HandOver), within the bounds of the thread's
// DownloadBounds: their stop ends the hand-over, and their deadline bounds it,
// though never below a second. Returns once it has taken over; the caller then
// ends this process. Throws when any step fails, the download at both
// locations or a stage two that does not take over included: then nothing of
// the update is kept and this process runs on.
// At start-up, `startup_deadline` is by when the user must have an agent
// whatever the update does; it goes to stage two (StageOneArgument), and a
// hand-over that could no longer leave the new program its least take-over
// time and the previous one its restart before then is not begun: UpdatePutOff
// is thrown, and the update is left to a check once the program runs.
void RunStageOne(
    const qv::tevrin_instance& instance, qv::database::DatabaseConnection& connection,
    const UpdateSetting& setting, const Version& version, const WaitLimits& limits = {},
    std::optional<std::chrono::steady_clock::time_point> startup_deadline = std::nullopt);

// The latest moment at which an update found at start-up may still be handed
// over to stage two, for the user to have an agent by `startup_deadline`.
std::chrono::steady_clock::time_point LatestStartupHandOver(
    std::chrono::steady_clock::time_point startup_deadline, const WaitLimits& limits);

// Stage two of the update to `version` (the running program's own): copies the
// running program beside the one of the setting's executable name in
// `old_executable`'s folder, waits for the process that started this one to end
// (through the hand-over's channel; without one, for `old_executable` to be
// free), records the trial of the copy under the installation's lock and runs
// it on trial (RunOnTrial) with "--update-complete" and the running program's
// path; the installed program changes only when the trial passes. When a trial
// of the installation is open already (another user's update), it joins it
// instead. When the copy or the record fails ("Copy file error:
// category:number" is logged), the installation cannot be locked, or the old
// program does not end within the wait limits, nothing of the installed
// program changes and `old_executable` is handed the role instead (unless the
// user's session has ended), so that the user keeps a running program; so too
// when the run on trial leaves the user without an agent, though with
// "--update-trial" instead where the trial is not over (the run was killed, or
// nothing could be decided), so that the installed program says nothing of a
// failure then. At start-up (`startup_deadline` given), a stage two too late
// to leave the new program its least take-over time records the trial all the
// same and hands the role back to `old_executable` with "--update-put-off" and
// the version: the update lands once that program runs, or at the next start,
// which carries the trial on.
// SIGTERM or SIGINT ends stage two and its run, and leaves the trial open.
// `process_id` is not used. Throws qv::ParameterException for a path that is
// not absolute, and qv::InvokeProcessException when no program took over.
void RunStageTwo(
    const std::filesystem::path& old_executable, int process_id, const UpdateSetting& setting,
    const std::string& version, const WaitLimits& limits = {},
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
