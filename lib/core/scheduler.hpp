#pragma once
// Jobs run again and again at a fixed interval on one worker thread. Time is
// counted in whole seconds of a steady clock, so wall-clock changes do not move
// the schedule.

#include <boost/chrono/duration.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/timer/timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

class Job {
public:
    virtual ~Job() = default;
    virtual void run() = 0;
};

// An interval in whole seconds.
struct JobInterval {
    JobInterval(int days, int hours, int minutes, int secs);

    int seconds;
};

// The scheduler's clock: whole seconds since it was created.
class SchedulerTimer {
public:
    virtual ~SchedulerTimer() = default;
    virtual int now();

private:
    boost::timer::cpu_timer timer_;
};

// The jobs of one worker, the one due soonest on top; between equal due times
// the one added first.
class JobQueue {
public:
    explicit JobQueue(SchedulerTimer& timer) : timer_(timer) {}

    // The job is first due one interval from now.
    void push(boost::shared_ptr<Job> job, JobInterval interval);
    // The job is due once, `delay` from now.
    void push_once(boost::shared_ptr<Job> job, JobInterval delay);

    // Runs the job on top if it is due, after queuing it again one interval from
    // now, so a job that throws keeps its place in the schedule.
    void run_due();

private:
    struct JobEntry {
        boost::shared_ptr<Job> job;
        std::int32_t sequence;
        int due;
        bool repeat;
        int interval;
    };

    void push_entry(boost::shared_ptr<Job> job, int due, int interval, bool repeat);

    SchedulerTimer& timer_;
    std::vector<JobEntry> heap_;
    std::int32_t sequence_ = 0;
};

// Owns the worker thread. The destructor must not run on the worker thread.
class JobWorker {
public:
    JobWorker();
    // `wake_period` is the longest the worker sleeps between two looks at the queue.
    JobWorker(std::unique_ptr<SchedulerTimer> timer, boost::chrono::milliseconds wake_period);
    JobWorker(const JobWorker&) = delete;
    JobWorker& operator=(const JobWorker&) = delete;
    ~JobWorker();

    // Blocks while a job runs, so a job must not add to its own worker.
    void add_job(boost::shared_ptr<Job> job, JobInterval interval);
    // Runs `job` once, at the first wake-up `delay` or more from now. Blocks
    // like add_job.
    void add_job_once(boost::shared_ptr<Job> job, JobInterval delay);

    // Called once.
    void start();

    // Returns at once, from any thread, a job of this worker included; the worker
    // ends at its next wake-up.
    void stop();

    // Stops the worker and waits for its thread to end, a job that runs finishing
    // first. Not on the worker thread. Nothing happens when it was never started.
    void join();

private:
    void run();

    std::atomic<bool> running_{false};
    boost::mutex lock_;
    boost::condition_variable wake_;
    boost::thread thread_;
    std::unique_ptr<SchedulerTimer> timer_;
    JobQueue queue_;
    boost::chrono::milliseconds wake_period_;
};

}  // namespace qv
