#include "update/updater.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "update/handover.hpp"
#include "update/update_check.hpp"
#include "update/update_stages.hpp"

#include <boost/make_shared.hpp>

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
                     WaitLimits limits)
    : instance_(instance),
      connection_(connection),
      current_version_(std::move(current_version)),
      setting_(std::move(setting)),
      limits_(limits) {}

void UpdateJob::run() {
    if (update()) {
        update_ready_();
    }
}

bool UpdateJob::update(bool at_startup) {
    if (at_startup) {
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
    if (at_startup) {
        if (RecentHandover(*connection_, *version)) {
            LogFormat(kLogInfo, "Update %s not tried again: its hand-over did not take",
                      to_text(*version));
            return false;
        }
    }
    RunStageOne(*instance_, *connection_, *setting_, *version, limits_);
    return true;
}

Updater::Updater(qv::tevrin_instance* instance, qv::database::DatabaseConnection* connection,
                 std::string current_version, boost::shared_ptr<const UpdateSetting> setting,
                 UpdateSchedule schedule, WaitLimits limits)
    : job_(boost::make_shared<UpdateJob>(instance, connection, std::move(current_version),
                                         std::move(setting), limits)),
      worker_(make_worker(schedule)) {
    worker_->add_job(job_, schedule.interval);
}

Updater::~Updater() = default;

bool Updater::check_at_startup() {
    try {
        return job_->update(true);
    } catch (...) {
        LogFormat(kLogInfo, "Updater exception: %1%", describe_current_exception());
        return false;
    }
}

void Updater::start() {
    worker_->start();
}

void Updater::stop() {
    worker_->stop();
}

void Updater::wait() {
    worker_->join();
}

boost::signals2::connection Updater::connect_update_ready(const boost::function<void()>& slot) {
    return job_->update_ready().connect(slot);
}

}  // namespace qv::update
