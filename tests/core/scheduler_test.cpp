#include "core/scheduler.hpp"

#include "core/log.hpp"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A clock that moves only when the test moves it.
class ManualTimer : public qv::SchedulerTimer {
public:
    explicit ManualTimer(std::atomic<int>& seconds) : seconds_(seconds) {}
    int now() override { return seconds_; }

private:
    std::atomic<int>& seconds_;
};

// A job that runs the given action and lets the test wait for its runs to end.
class RecordingJob : public qv::Job {
public:
    explicit RecordingJob(std::function<void(int run)> action = {}) : action_(std::move(action)) {}

    // A run counts once it is over, whether the action returned or threw.
    void run() override {
        struct Finish {
            RecordingJob& job;
            ~Finish() {
                {
                    const boost::lock_guard<boost::mutex> guard(job.lock_);
                    ++job.runs_;
                    job.thread_ = boost::this_thread::get_id();
                }
                job.changed_.notify_all();
            }
        } finish{*this};
        if (action_) {
            action_(runs() + 1);
        }
    }

    int runs() {
        const boost::lock_guard<boost::mutex> guard(lock_);
        return runs_;
    }

    boost::thread::id thread() {
        const boost::lock_guard<boost::mutex> guard(lock_);
        return thread_;
    }

    // Guards against a hang only: a correct worker gets there in milliseconds.
    bool wait_for_runs(int count) {
        boost::unique_lock<boost::mutex> lock(lock_);
        return changed_.wait_for(lock, boost::chrono::seconds(60), [&] { return runs_ >= count; });
    }

private:
    std::function<void(int)> action_;
    boost::mutex lock_;
    boost::condition_variable changed_;
    int runs_ = 0;
    boost::thread::id thread_;
};

// Collects the messages of the process-wide log that contain a marker.
class CapturingTarget : public qv::LogTarget {
public:
    explicit CapturingTarget(std::string marker) : marker_(std::move(marker)) {}

    void write(unsigned, int level, const std::string& message) override {
        if (message.find(marker_) != std::string::npos) {
            const boost::lock_guard<boost::mutex> guard(lock_);
            lines_.push_back(qv::log_level_name(level) + std::string("|") + message);
        }
    }

    std::vector<std::string> lines() {
        const boost::lock_guard<boost::mutex> guard(lock_);
        return lines_;
    }

private:
    std::string marker_;
    boost::mutex lock_;
    std::vector<std::string> lines_;
};

TEST(JobInterval, SumsDaysHoursMinutesAndSeconds) {
    const struct {
        int days, hours, minutes, seconds, total;
    } cases[] = {
        {0, 12, 0, 0, 43200},
        {1, 0, 0, 30, 86430},
        {0, 0, 0, 0, 0},
        {0, 0, 2, 5, 125},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::JobInterval(c.days, c.hours, c.minutes, c.seconds).seconds, c.total);
    }
}

TEST(SchedulerTimer, StartsAtZeroSeconds) {
    qv::SchedulerTimer timer;
    EXPECT_EQ(timer.now(), 0);
}

class JobQueueTest : public ::testing::Test {
protected:
    std::atomic<int> clock_{0};
    ManualTimer timer_{clock_};
    qv::JobQueue queue_{timer_};
};

TEST_F(JobQueueTest, FirstRunComesOneIntervalAfterAddingThenOneIntervalAfterEachRun) {
    clock_ = 5;
    const auto job = boost::make_shared<RecordingJob>();
    queue_.push(job, qv::JobInterval(0, 0, 0, 10));

    // The clock reading before each look at the queue, and the runs after it.
    const struct {
        int now;
        int runs;
    } steps[] = {{5, 0}, {14, 0}, {15, 1}, {15, 1}, {24, 1}, {27, 2}, {36, 2}, {37, 3}};
    for (const auto& step : steps) {
        clock_ = step.now;
        queue_.run_due();
        EXPECT_EQ(job->runs(), step.runs) << "at " << step.now;
    }
}

TEST_F(JobQueueTest, JobsDueTogetherRunInOrderOfAddingOnePerLook) {
    std::vector<std::string> order;
    const auto add = [&](const std::string& name, int interval) {
        queue_.push(
            boost::make_shared<RecordingJob>([&order, name](int) { order.push_back(name); }),
            qv::JobInterval(0, 0, 0, interval));
    };
    add("first", 10);
    add("second", 10);
    clock_ = 3;
    add("early", 6);  // due at 9

    clock_ = 10;
    queue_.run_due();
    EXPECT_EQ(order, (std::vector<std::string>{"early"}));
    queue_.run_due();
    queue_.run_due();
    EXPECT_EQ(order, (std::vector<std::string>{"early", "first", "second"}));
    queue_.run_due();
    EXPECT_EQ(order.size(), 3u) << "nothing else is due";
}

TEST_F(JobQueueTest, ZeroIntervalRunsAtEveryLook) {
    const auto job = boost::make_shared<RecordingJob>();
    queue_.push(job, qv::JobInterval(0, 0, 0, 0));
    for (int look = 1; look <= 3; ++look) {
        queue_.run_due();
        EXPECT_EQ(job->runs(), look);
    }
}

TEST_F(JobQueueTest, OneOffJobRunsOnceAfterItsDelayBesideARepeatingOne) {
    const auto repeating = boost::make_shared<RecordingJob>();
    const auto once = boost::make_shared<RecordingJob>();
    queue_.push(repeating, qv::JobInterval(0, 0, 0, 10));
    queue_.push_once(once, qv::JobInterval(0, 0, 0, 3));
    const struct {
        int now;
        int once_runs;
        int repeating_runs;
    } steps[] = {{2, 0, 0}, {3, 1, 0}, {4, 1, 0}, {10, 1, 1}, {20, 1, 2}, {30, 1, 3}};
    for (const auto& step : steps) {
        clock_ = step.now;
        queue_.run_due();
        EXPECT_EQ(once->runs(), step.once_runs) << "at " << step.now;
        EXPECT_EQ(repeating->runs(), step.repeating_runs) << "at " << step.now;
    }
}

TEST_F(JobQueueTest, ThrowingJobKeepsItsPlace) {
    const auto job = boost::make_shared<RecordingJob>([](int) { throw std::runtime_error("job"); });
    queue_.push(job, qv::JobInterval(0, 0, 0, 10));
    clock_ = 10;
    EXPECT_THROW(queue_.run_due(), std::runtime_error);
    queue_.run_due();
    EXPECT_EQ(job->runs(), 1);
    clock_ = 20;
    EXPECT_THROW(queue_.run_due(), std::runtime_error);
    EXPECT_EQ(job->runs(), 2);
}

TEST(JobQueue, EmptyQueueDoesNothing) {
    // Counts how often the queue reads the clock.
    class CountingTimer : public ManualTimer {
    public:
        using ManualTimer::ManualTimer;
        int now() override {
            ++reads;
            return ManualTimer::now();
        }
        int reads = 0;
    };
    std::atomic<int> clock{0};
    CountingTimer timer(clock);
    qv::JobQueue queue(timer);
    queue.run_due();
    EXPECT_EQ(timer.reads, 0) << "an empty queue has nothing to compare with the clock";

    // Nor does it leave anything behind: a job added afterwards keeps its own schedule.
    const auto job = boost::make_shared<RecordingJob>();
    queue.push(job, qv::JobInterval(0, 0, 0, 3));
    clock = 2;
    queue.run_due();
    EXPECT_EQ(job->runs(), 0);
    clock = 3;
    queue.run_due();
    EXPECT_EQ(job->runs(), 1);
}

class JobWorkerTest : public ::testing::Test {
protected:
    // `wake_period_ms` bounds each sleep of the worker between two looks at the queue.
    std::unique_ptr<qv::JobWorker> make_worker(int wake_period_ms) {
        return std::make_unique<qv::JobWorker>(std::make_unique<ManualTimer>(clock_),
                                               boost::chrono::milliseconds(wake_period_ms));
    }

    std::atomic<int> clock_{0};
};

TEST_F(JobWorkerTest, RunsDueJobsOnItsOwnThread) {
    const auto worker = make_worker(1);
    const auto job = boost::make_shared<RecordingJob>();
    worker->add_job(job, qv::JobInterval(0, 0, 0, 10));
    worker->start();
    clock_ = 10;
    ASSERT_TRUE(job->wait_for_runs(1));
    EXPECT_NE(job->thread(), boost::this_thread::get_id());
    clock_ = 20;
    ASSERT_TRUE(job->wait_for_runs(2));
}

TEST_F(JobWorkerTest, AddingAJobWakesTheWorker) {
    // The worker would sleep for an hour unless the new job wakes it.
    const auto worker = make_worker(3600 * 1000);
    worker->start();
    const auto job = boost::make_shared<RecordingJob>();
    worker->add_job(job, qv::JobInterval(0, 0, 0, 0));
    EXPECT_TRUE(job->wait_for_runs(1));
}

TEST_F(JobWorkerTest, ThrowingJobIsLoggedAndWaitsLikeAnyOther) {
    static const auto log = boost::make_shared<CapturingTarget>("scheduler test failure");
    qv::add_log_target(log);

    // The worker sleeps for an hour unless a new job wakes it, so a due job runs
    // once per wake-up. A worker that went on at once after a failure would keep
    // the lock and run the job again and again; the job stops it after a hundred
    // runs so that the test ends either way.
    auto worker = make_worker(3600 * 1000);
    qv::JobWorker* const own_worker = worker.get();
    const auto failing = boost::make_shared<RecordingJob>([own_worker](int run) {
        if (run == 100) {
            own_worker->stop();
        }
        throw std::runtime_error("scheduler test failure");
    });
    worker->add_job(failing, qv::JobInterval(0, 0, 0, 0));
    worker->start();
    ASSERT_TRUE(failing->wait_for_runs(1));
    worker->add_job(boost::make_shared<RecordingJob>(), qv::JobInterval(1, 0, 0, 0));
    ASSERT_TRUE(failing->wait_for_runs(2));
    worker.reset();  // joins the worker

    EXPECT_EQ(failing->runs(), 2);
    const std::vector<std::string> lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("INFO   |Unhandled exception: scheduler test failure", 0), 0u)
        << lines[0];
}

TEST_F(JobWorkerTest, JobThatStopsItsWorkerFinishesAndNothingRunsAfterIt) {
    auto worker = make_worker(1);
    qv::JobWorker* const own_worker = worker.get();
    std::atomic<bool> finished{false};
    const auto stopping = boost::make_shared<RecordingJob>([&, own_worker](int) {
        own_worker->stop();
        finished = true;
    });
    const auto later = boost::make_shared<RecordingJob>();
    worker->add_job(stopping, qv::JobInterval(0, 0, 0, 1));
    worker->add_job(later, qv::JobInterval(0, 0, 0, 2));
    worker->start();
    clock_ = 5;  // both are due; the first to run stops the worker
    ASSERT_TRUE(stopping->wait_for_runs(1));
    worker.reset();
    EXPECT_TRUE(finished);
    EXPECT_EQ(stopping->runs(), 1);
    EXPECT_EQ(later->runs(), 0);
}

TEST_F(JobWorkerTest, JoinWaitsForTheJobThatRunsAndEndsTheThread) {
    auto worker = make_worker(1);
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    const auto slow = boost::make_shared<RecordingJob>([&](int) {
        started = true;
        boost::this_thread::sleep_for(boost::chrono::milliseconds(300));
        finished = true;
    });
    worker->add_job(slow, qv::JobInterval(0, 0, 0, 1));
    worker->start();
    clock_ = 1;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!started && std::chrono::steady_clock::now() < limit) {
        boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
    }
    ASSERT_TRUE(started);
    worker->join();
    EXPECT_TRUE(finished) << "join returned while the job still ran";
    EXPECT_EQ(slow->runs(), 1);
    worker->join();  // a second time: nothing left to wait for
}

std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator()));
}

TEST(JobWorker, DestroyingAStartedIdleWorkerEndsItsThread) {
    // A runtime that starts a helper thread of its own with the process's first
    // thread (ThreadSanitizer does) has it counted before the worker starts.
    std::thread([] {}).join();
    const std::size_t threads_before = thread_count();
    auto worker = std::make_unique<qv::JobWorker>();
    worker->start();
    // Let the worker find its queue empty and go to sleep for its whole period (4 s).
    boost::this_thread::sleep_for(boost::chrono::milliseconds(200));
    EXPECT_EQ(thread_count(), threads_before + 1);

    const auto started = std::chrono::steady_clock::now();
    worker.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    // The destructor wakes the worker instead of waiting out its sleep.
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(thread_count(), threads_before) << "the thread is gone, not left behind";
}

}  // namespace
