#pragma once
// Running the installed program on trial and deciding the trial: the program
// is judged, not the session it runs in.
//
// A run passes when it takes over (its local API answers) and then serves for
// the trial's window, its API answering, or ends in order after taking over:
// exit code 0, or SIGTERM, SIGINT, SIGHUP or SIGPIPE, as the user's exit, a
// log-out or a display that goes away bring. It fails when it crashes (any
// other signal but SIGKILL), ends with another exit code, does not take over
// in time (ending without having answered while the session goes on counts
// so), or leaves its local API unanswered too long. SIGKILL says nothing of the
// program (a session ended hard, the machine ran out of memory), nor does an
// orderly end before the take-over when the session ended, nor a watcher asked
// to end: the trial then stays open, and the next start carries it on
// (installation.hpp).

#include "update/installation.hpp"
#include "update/update_setting.hpp"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qv::update {

// How the processes of an update wait for each other, and how long a run on
// trial has for what.
struct WaitLimits {
    std::chrono::milliseconds poll{500};
    // A process that does not end within this time is not waited for any more.
    std::chrono::milliseconds give_up{std::chrono::minutes(10)};
    // How long a started stage has to show that it runs (HandOver).
    std::chrono::milliseconds take_over{std::chrono::seconds(10)};
    // The least time a run on trial gets to take over, from its own start,
    // also at start-up: a slow start is no failure.
    std::chrono::milliseconds least_take_over{std::chrono::seconds(4)};
    // What the previous program needs to start again and answer, when a run
    // on trial fails at start-up: kept free before the start's deadline.
    std::chrono::milliseconds restart{750};
    // What stage two needs, at start-up, from its start to the start of the
    // new program it puts in place.
    std::chrono::milliseconds install{250};
    // How long a run that has taken over is on trial.
    std::chrono::milliseconds trial{std::chrono::seconds(60)};
    // Its local API unanswered this long within the trial: it hangs.
    std::chrono::milliseconds unanswered{std::chrono::seconds(10)};
    // How often its local API is asked.
    std::chrono::milliseconds probe{std::chrono::seconds(1)};
};

// How a run's end counts, by its wait status.
enum class EndKind { orderly, killed, failure };
EndKind judge_end(int status);

enum class TrialEnd { passed, failed, open };

struct TrialOutcome {
    TrialEnd end;
    std::string why;
};

struct TrialRun {
    // The installed program's arguments for the run on trial.
    std::vector<std::string> arguments;
    // The previous program's arguments, when it is put back and started.
    std::vector<std::string> put_back_arguments;
    // At start-up, by when the user must have an agent whatever happens: the
    // run then gets until this less the previous program's restart, and never
    // less than the least take-over time.
    std::optional<std::chrono::steady_clock::time_point> startup_deadline;
};

// Starts the installed program as a run of the open trial `record`, which
// `watch` (this process's) holds, watches it, and decides: passed, the trial
// closes and the run is told; failed, the previous program goes back in place
// and, unless the user's session has ended or this watch was stopped, is
// handed the role with `put_back_arguments` (when it cannot go back, the kept
// file is started where it is, or else the installed program); open, nothing
// changes. `stop` (the watcher asked to end) leaves the trial open; a run that
// had not taken over is ended with the watch.
TrialOutcome RunOnTrial(const Installation& installation, const TrialRecord& record,
                        const TrialWatch& watch, const TrialRun& run, const WaitLimits& limits,
                        std::stop_token stop);

// For a start of the installed program without an update switch: takes part in
// the trial open on the installation, if any. Nothing when none is open: the
// start goes on as usual. Otherwise this process watched a run of the installed
// program on trial (when another process watches one already, or the trial has
// tries left, of which it took one), or, with no tries left, put the previous
// program back and handed it the role; it then ends with the code returned.
// `startup_deadline`: by when the user must have an agent.
std::optional<int> TakePartInTrial(const UpdateSetting& setting,
                                   std::chrono::steady_clock::time_point startup_deadline,
                                   const WaitLimits& limits = {});

}  // namespace qv::update
