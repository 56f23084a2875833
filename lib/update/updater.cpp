#include "update/updater.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "update/download.hpp"
#include "update/errors.hpp"
#include "update/handover.hpp"
#include "update/update_check.hpp"
#include "update/update_stages.hpp"
#include "web/errors.hpp"

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace qv::update {

namespace {

// JobWorker owns its clock; a clock the caller keeps too is shared with it.
class SharedTimer : public SchedulerTimer {
public:
    explicit SharedTimer(std::shared_ptr<SchedulerTimer> timer) : timer_(std::move(timer)) {}
    int now() override { return timer_->now(); }

private:
    std::shared_ptr<SchedulerTimer> timer_;
};

std::unique_ptr<JobWorker> make_worker(const UpdateSchedule& schedule) {
    std::unique_ptr<SchedulerTimer> timer;
    if (schedule.timer) {
        timer = std::make_unique<SharedTimer>(schedule.timer);
    } else {
        timer = std::make_unique<SchedulerTimer>();
    }
    return std::make_unique<JobWorker>(std::move(timer), schedule.wake_period);
}

}  // namespace

UpdateJob::UpdateJob(qv::tevrin_instance* instance, qv::database::DatabaseConnection* connection,
                     std::string current_version, boost::shared_ptr<const UpdateSetting> setting,
                     WaitLimits limits, std::stop_token stop)
    : instance_(instance),
      connection_(connection),
      current_version_(std::move(current_version)),
      setting_(std::move(setting)),
      limits_(limits),
      stop_(std::move(stop)) {}

void UpdateJob::run() {
    // A periodic check may take its time (an archive over a slow link), but
    // never the program's exit.
    const DownloadBounds bounds(DownloadBounds::Deadline::max(), stop_);
    try {
        if (update()) {
            update_ready_();
        }
    } catch (const web::cancelled&) {
        LogText(kLogInfo, "Update check given up: the program ends");
    }
}

bool UpdateJob::update(std::optional<std::chrono::steady_clock::time_point> startup_deadline) {
    if (startup_deadline) {
        try {
            RemoveUpdateLeftovers(*setting_);
        } catch (...) {
            LogFormat(kLogError, "Update files not removed: %s", describe_current_exception());
        }
    }
    const std::optional<Version> version =
        decide_update(*instance_, *connection_, *setting_, current_version_);
    if (!version) {
        return false;
    }
    // On every path: a check that outlived the start, or the periodic one,
    // would otherwise fetch and hand over the version that just failed.
    if (RecentHandover(*connection_, *version)) {
        LogFormat(kLogInfo, "Update %s not tried again: its hand-over did not take",
                  to_text(*version));
        return false;
    }
    RunStageOne(*instance_, *connection_, *setting_, *version, limits_, startup_deadline);
    return true;
}

Updater::Updater(qv::tevrin_instance* instance, qv::database::DatabaseConnection* connection,
                 std::string current_version, boost::shared_ptr<const UpdateSetting> setting,
                 UpdateSchedule schedule, WaitLimits limits)
    : job_(boost::make_shared<UpdateJob>(instance, connection, std::move(current_version),
                                         std::move(setting), limits, stop_.get_token())),
      worker_(make_worker(schedule)),
      startup_limit_(schedule.startup_limit),
      startup_answer_limit_(schedule.startup_answer_limit),
      limits_(limits) {
    worker_->add_job(job_, schedule.interval);
}

Updater::~Updater() {
    stop_.request_stop();
}

bool Updater::check_at_startup(std::chrono::steady_clock::time_point program_start) {
    // Nothing of the program runs yet: a download location that stalls or
    // trickles would hold the local API and the tray for as long as it likes,
    // and an update found too late for the start is put off anyway.
    const auto answer_by = program_start + startup_answer_limit_;
    const auto deadline = std::min(std::chrono::steady_clock::now() + startup_limit_,
                                   LatestStartupHandOver(answer_by, limits_));
    const DownloadBounds bounds(deadline, stop_.get_token());
    try {
        return job_->update(answer_by);
    } catch (const UpdatePutOff& error) {
        const std::string* message = boost::get_error_info<qv::ErrorMessage>(error);
        log_message(kLogInfo, message != nullptr ? *message : "Update put off");
        check_soon();
        return false;
    } catch (...) {
        LogFormat(kLogInfo, "Updater exception: %1%", describe_current_exception());
        if (std::chrono::steady_clock::now() >= deadline) {
            LogText(kLogInfo, "The update check goes on once the program runs");
            check_soon();
        }
        return false;
    }
}

void Updater::check_soon() {
    worker_->add_job_once(job_, JobInterval(0, 0, 0, 0));
}

void Updater::start() {
    worker_->start();
}

void Updater::stop() {
    stop_.request_stop();
    worker_->stop();
}

void Updater::wait() {
    worker_->join();
}

boost::signals2::connection Updater::connect_update_ready(const boost::function<void()>& slot) {
    return job_->update_ready().connect(slot);
}

}  // namespace qv::update
