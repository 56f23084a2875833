#pragma once
// The updater: one check at start-up, then one every 12 hours on a scheduler
// thread of its own; a check that finds a newer version starts the hand-over
// to it (stage one). Neither holds the program: the start-up check has a
// short limit, past which the scheduler thread makes it, and stop() gives up
// a check in progress.

#include "client_api/tevrin_instance.hpp"
#include "core/scheduler.hpp"
#include "database/database_connection.hpp"
#include "update/update_setting.hpp"
#include "update/update_stages.hpp"

#include <boost/chrono/duration.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace qv::update {

// When the periodic check runs. The defaults are the program's; tests shorten
// them or drive the clock.
struct UpdateSchedule {
    // Between two checks; the first comes one interval after the start.
    JobInterval interval{0, 12, 0, 0};
    // The scheduler's clock; its own when none is given.
    std::shared_ptr<SchedulerTimer> timer;
    // The longest the scheduler sleeps between two looks at its clock.
    boost::chrono::milliseconds wake_period{4000};
    // The longest the start-up check may hold the start, its download
    // included. A check cut short there is made again on the scheduler
    // thread as soon as that runs, without this limit.
    std::chrono::milliseconds startup_limit{1500};
    // At start-up, the time from the program's start by which the user has an
    // agent, whatever the published program does: an update that cannot be
    // handed over early enough for that is put off until the program runs.
    std::chrono::milliseconds startup_answer_limit{6000};
};

class UpdateJob : public qv::Job {
public:
    using UpdateReadySignal = boost::signals2::signal<void()>;

    // The instance and the connection must outlive the job. A stop requested
    // through `stop` gives up the download of a run in progress.
    UpdateJob(qv::tevrin_instance* instance, qv::database::DatabaseConnection* connection,
              std::string current_version, boost::shared_ptr<const UpdateSetting> setting,
              WaitLimits limits = {}, std::stop_token stop = {});

    // Checks; when a newer version is published, runs stage one and then
    // emits update-ready. Errors leave to the scheduler, which logs them; a
    // run given up by a stop ends quietly, what it had downloaded removed.
    void run() override;

    // Checks; when a newer version is published, runs stage one and answers
    // true. Errors leave to the caller. At start-up (with the deadline by
    // which the user must have an agent, which stage two is given), first
    // removes what unfinished updates left. Never hands over again a version
    // whose hand-over began less than kHandoverRetryPause ago: it did not
    // take, or the version failed on trial.
    bool update(
        std::optional<std::chrono::steady_clock::time_point> startup_deadline = std::nullopt);

    UpdateReadySignal& update_ready() { return update_ready_; }

private:
    qv::tevrin_instance* instance_;
    qv::database::DatabaseConnection* connection_;
    std::string current_version_;
    UpdateReadySignal update_ready_;
    boost::shared_ptr<const UpdateSetting> setting_;
    WaitLimits limits_;
    std::stop_token stop_;
};

class Updater {
public:
    // Registers the periodic check; nothing runs until start(). The instance
    // and the connection must outlive the updater.
    Updater(qv::tevrin_instance* instance, qv::database::DatabaseConnection* connection,
            std::string current_version, boost::shared_ptr<const UpdateSetting> setting,
            UpdateSchedule schedule = {}, WaitLimits limits = {});
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;
    // Gives up a check that is running and waits for it to end.
    ~Updater();

    // One check on the calling thread, within the schedule's start-up limit.
    // True when a newer version was found and has taken over from this
    // process: the caller ends this process. False otherwise; a failure, a new
    // version that did not take over included, is logged as "Updater
    // exception: <description>", and a check cut short by the limit, or an
    // update found too late to be handed over within the start, is left to
    // the scheduler thread, which makes it once it runs.
    // `program_start` is when the user started the program.
    bool check_at_startup(
        std::chrono::steady_clock::time_point program_start = std::chrono::steady_clock::now());

    // Starts the scheduler thread. Called once.
    void start();
    // Makes a check as soon as the scheduler thread runs (an update put off at
    // start-up), beside the periodic ones.
    void check_soon();
    // Returns at once, from any thread. A check in progress is given up (its
    // download ends at once and its file is removed); the scheduler thread
    // ends at its next wake-up, and no check runs any more.
    void stop();
    // Stops and waits for the scheduler thread to end, with a check that runs
    // (and the update-ready slots it calls). Not from an update-ready slot.
    void wait();

    // The slot runs on the scheduler thread after stage one has started the
    // new version.
    boost::signals2::connection connect_update_ready(const boost::function<void()>& slot);

private:
    // Declared first: whatever a running check holds of it stays valid until
    // the worker has gone.
    std::stop_source stop_;
    // Declared before the worker: the worker, which may be running the job, goes first.
    boost::shared_ptr<UpdateJob> job_;
    std::unique_ptr<JobWorker> worker_;
    std::chrono::milliseconds startup_limit_;
    std::chrono::milliseconds startup_answer_limit_;
    WaitLimits limits_;
};

}  // namespace qv::update
