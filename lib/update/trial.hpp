#pragma once
// Running the new program on trial from beside the installed one, and deciding
// the trial: the program is judged, not the session it runs in, and the
// judge is never the version on trial started as the installed program.
//
// A run passes only when it takes over (its local API answers) and then serves
// the trial's window, its API answering. It fails when it crashes (any signal
// but SIGKILL and those of an orderly end), ends with another exit code, does
// not take over in time, or leaves its local API unanswered too long, all
// while the user's session goes on. Nothing else decides: an orderly end
// before the window is over (the user's Exit, a log-out, SIGTERM) leaves the
// trial open and gives back the try it took; any end after the session has
// gone says nothing against the program; SIGKILL (a session ended hard, the
// machine out of memory) leaves the trial open, and the user who still has a
// session gets an agent again.
#include "platform/system/termination_signals.hpp"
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
    // What the installed program needs to start again and answer, when a run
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
    // How long a start waits for the installation's lock: whatever another
    // account holds, the user has an agent within the start's limit.
    std::chrono::milliseconds start_lock{std::chrono::seconds(2)};
    // How long a watcher or stage two waits for it to decide.
    std::chrono::milliseconds decide_lock{std::chrono::seconds(5)};
    // How long a run asked to end has before it is killed.
    std::chrono::milliseconds end_run{std::chrono::seconds(3)};
};

// A stop that SIGTERM, SIGINT and SIGHUP request, for a process of the update
// that watches another (a log-out, Ctrl-C, a closed terminal). Where the
// process watches them already (TerminationSignals exists elsewhere), its own
// way of ending applies and this stop is never requested by a signal.
class StopOnTermination {
public:
    StopOnTermination();
    std::stop_token token() const { return stop_.get_token(); }
    bool requested() const { return stop_.stop_requested(); }

private:
    std::stop_source stop_;
    std::optional<platform::TerminationSignals> signals_;
};

// How a run's end counts, by its wait status.
enum class EndKind { orderly, killed, failure };
EndKind judge_end(int status);

enum class TrialEnd { passed, failed, open };

// How a run on trial came to its end, as the watcher saw it.
struct RunEnd {
    bool taken_over = false;
    bool window_served = false;  // it ran and answered until the window was over
    bool hung = false;           // its local API went unanswered too long
    std::optional<int> status;   // its wait status, when it ended by itself
    bool session_ended = false;  // the user's session had gone by then
    bool watch_stopped = false;  // the watcher was asked to end
};

struct Verdict {
    TrialEnd end;
    bool give_try_back = false;  // an orderly end or a session that went: no try used
    bool needs_agent = false;    // the user has no agent from this run
};

// The one judge of a run on trial.
Verdict judge_run(const RunEnd& run);

struct TrialOutcome {
    // What came of the trial, whoever decided it: passed, the candidate is the
    // installed program now; failed, the trial is over and the installed
    // program stayed; open, nothing was decided (the record stands).
    TrialEnd end;
    std::string why;
    // The user has no agent from the trial: the watcher gives one.
    bool needs_agent = false;
};

struct TrialRun {
    // The candidate's arguments for the run on trial.
    std::vector<std::string> arguments;
    // At start-up, by when the user must have an agent whatever happens: the
    // run then gets until this less the installed program's restart, and never
    // less than the least take-over time.
    std::optional<std::chrono::steady_clock::time_point> startup_deadline;
    // This process took one of the record's tries for the run.
    bool took_try = false;
};

// Starts the candidate of the open trial `record` as a run on trial, which this
// process watches (it holds a TrialWatch), and decides: passed, the candidate
// is renamed over the installed program and the run is told; failed, the
// candidate and the record go; open, the record stays (with its try given back
// where the verdict says so). Each decision is taken under the installation's
// lock and only while `record` still stands; a lock not had decides nothing.
// `stop` (the watcher asked to end) ends the run too and leaves the trial open.
TrialOutcome RunOnTrial(const Installation& installation, const TrialRecord& record,
                        const TrialRun& run, const WaitLimits& limits, std::stop_token stop);

// What a start's part in the trial came to.
struct TrialPart {
    // This process watched a run that is the user's agent: it ends with this.
    std::optional<int> exit_code;
    // The trial failed here (the run failed, or no try was left): the start,
    // which goes on as the agent, tells the user the update was not installed.
    bool update_failed = false;
};

// For a start of the installed program without an update switch: takes part in
// the trial open on the installation, if any. No exit code when none is open,
// or when this start cannot decide (what failed is said on standard error and
// in the log), or when the run it watched left the user without an agent: the
// start goes on as the agent itself. Otherwise this process watched a run of
// the candidate (when another process watches one already, or the trial has
// tries left, of which it took one before the run), and ends with the code
// given. With no tries left, the candidate and its record go and the start
// goes on as the agent. `startup_deadline`: by when the user must have an agent.
TrialPart TakePartInTrial(const UpdateSetting& setting,
                          std::chrono::steady_clock::time_point startup_deadline,
                          const WaitLimits& limits = {});

}  // namespace qv::update
