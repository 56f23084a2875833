#pragma once
// The switches by which the processes of an update start one another, written
// once: a release reads what its predecessor and its successor write.

#include "core/command_line.hpp"

namespace qv::update {

// Stage two, started by hand from a saved new version: "--update <installed>".
inline constexpr const char* kInstallSwitch = "--update";
// Stage two, started by the running program: its argument as JSON.
inline constexpr const char* kStageOneSwitch = "--update-stage-one-json";
// The new program on trial, started by stage two, with stage two's path; also
// the installed program started again when the new one did not serve.
inline constexpr const char* kCompleteSwitch = "--update-complete";
// The new program on trial, started by a start that carries the trial on; also
// the installed program started again while the trial stays open (its run was
// killed, or nothing could be decided): it takes over as a run on trial does
// and, never told of a pass, says nothing of the update.
inline constexpr const char* kTrialSwitch = "--update-trial";
// The installed program, handed the role back by a stage two too late for the
// start, with the version it takes up once it runs.
inline constexpr const char* kPutOffSwitch = "--update-put-off";

// A process of an update: it runs beside the program, not as a plain start.
inline bool is_update_process(const CommandLineArguments& arguments) {
    for (const char* name :
         {kInstallSwitch, kStageOneSwitch, kCompleteSwitch, kTrialSwitch, kPutOffSwitch}) {
        if (arguments.has_option(name)) {
            return true;
        }
    }
    return false;
}

// A new program on trial, or one started in its stead: it tells its starter
// once its local API answers.
inline bool is_run_on_trial(const CommandLineArguments& arguments) {
    return arguments.has_option(kCompleteSwitch) || arguments.has_option(kTrialSwitch);
}

}  // namespace qv::update
