/*
 * Runs jobs on one worker thread from a heap ordered by due second. The worker holds the mutex for
 * its whole loop except while it waits on the condition variable, so add_job and add_job_once,
 * which take the same mutex, push only between runs. Each wake-up runs at most one due job through
 * JobQueue::run_due, then sleeps until notified or until the wake period passes. A repeating job
 * is pushed again before it runs, due one interval after the moment it was taken.
 */
#include "core/scheduler.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <algorithm>

namespace qv {
namespace {

constexpr boost::chrono::milliseconds kWakePeriod(4000);

}  // namespace

JobInterval::JobInterval(int days, int hours, int minutes, int secs)
    : seconds(
          static_cast<int>((boost::posix_time::hours(24 * days) + boost::posix_time::hours(hours) +
                            boost::posix_time::minutes(minutes) + boost::posix_time::seconds(secs))
                               .total_seconds())) {}

int SchedulerTimer::now() {
    // The wall time of cpu_timer is in nanoseconds; dividing gives whole seconds since this timer
    // was built.
    return static_cast<int>(timer_.elapsed().wall / 1000000000);
}

namespace {

// Heap order: the entry that is due later sinks; equal due times keep the order of adding.
template <class Entry>
bool runs_later(const Entry& left, const Entry& right) {
    // Example: two jobs due at second 10 with sequences 3 and 5 run in that order.
    return left.due != right.due ? left.due > right.due : left.sequence > right.sequence;
}

}  // namespace

void JobQueue::push(boost::shared_ptr<Job> job, JobInterval interval) {
    push_entry(std::move(job), timer_.now() + interval.seconds, interval.seconds, true);
}

void JobQueue::push_once(boost::shared_ptr<Job> job, JobInterval delay) {
    push_entry(std::move(job), timer_.now() + delay.seconds, 0, false);
}

void JobQueue::push_entry(boost::shared_ptr<Job> job, int due, int interval, bool repeat) {
    heap_.push_back(JobEntry{std::move(job), sequence_++, due, repeat, interval});
    std::push_heap(heap_.begin(), heap_.end(), runs_later<JobEntry>);
}

void JobQueue::run_due() {
    if (heap_.empty()) {
        return;
    }
    // Copied, not referenced, since pop_heap and push_entry rearrange the vector and may
    // reallocate it.
    const JobEntry top = heap_.front();
    const int now = timer_.now();
    if (now < top.due) {
        return;
    }
    std::pop_heap(heap_.begin(), heap_.end(), runs_later<JobEntry>);
    heap_.pop_back();
    if (top.repeat) {
        // Rescheduled from now, not from the old due time, so a late run moves later runs: due 10,
        // interval 60, run at 12, next due 72.
        push_entry(top.job, now + top.interval, top.interval, true);
    }
    top.job->run();
}

JobWorker::JobWorker() : JobWorker(std::make_unique<SchedulerTimer>(), kWakePeriod) {}

JobWorker::JobWorker(std::unique_ptr<SchedulerTimer> timer, boost::chrono::milliseconds wake_period)
    : timer_(std::move(timer)), queue_(*timer_), wake_period_(wake_period) {}

JobWorker::~JobWorker() {
    join();
}

void JobWorker::join() {
    {
        // Under the lock, so the wake-up cannot fall between the worker's look at
        // the flag and its wait.
        const boost::lock_guard<boost::mutex> guard(lock_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void JobWorker::add_job(boost::shared_ptr<Job> job, JobInterval interval) {
    {
        const boost::lock_guard<boost::mutex> guard(lock_);
        queue_.push(std::move(job), interval);
    }
    wake_.notify_one();
}

void JobWorker::add_job_once(boost::shared_ptr<Job> job, JobInterval delay) {
    {
        const boost::lock_guard<boost::mutex> guard(lock_);
        queue_.push_once(std::move(job), delay);
    }
    wake_.notify_one();
}

void JobWorker::start() {
    // Set before the thread starts, so the loop cannot see false and end at once.
    running_ = true;
    thread_ = boost::thread([this] { run(); });
}

void JobWorker::stop() {
    running_ = false;
}

void JobWorker::run() {
    boost::unique_lock<boost::mutex> lock(lock_);
    // Only one due job runs per wake-up: when several are due together, the rest each wait up to
    // another wake period unless a notify comes first.
    while (running_) {
        try {
            queue_.run_due();
        } catch (...) {
            LogFormat(kLogInfo, "Unhandled exception: %s", describe_current_exception());
        }
        // A failed run waits like a good one, so a job that always throws cannot
        // keep the thread busy.
        try {
            wake_.wait_for(lock, wake_period_);
        } catch (...) {
            LogFormat(kLogInfo, "Unhandled exception: %s", describe_current_exception());
        }
    }
}

}  // namespace qv
