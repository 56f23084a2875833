// The updater against a real download server: when the periodic check runs,
// what the start-up check returns and logs, and what stage one starts.
#include "update/updater.hpp"

#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_database.hpp"
#include "support/scratch_directory.hpp"
#include "update/application_process.hpp"
#include "update/download_server.hpp"
#include "update/handover.hpp"
#include "update/working_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using qv::test::eventually;
using test::DownloadServer;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The scheduler's clock, moved by the test.
class FakeTimer : public qv::SchedulerTimer {
public:
    int now() override { return seconds.load(); }
    std::atomic<int> seconds{0};
};

// How long the scheduler's thread and the started update get to do their part.
constexpr std::chrono::seconds kWaitLimit(20);

class UpdaterTest : public testing::Test {
protected:
    UpdaterTest() {
        instance_.set_application_label("MoskelDemo");
        instance_.set_application_version("1.14.1");
        setting_->default_location = server_.location();
        setting_->fallback_location = test::closed_location();
        setting_->archive_path_pattern = "windows/%1%.%2%.%3%/MoskelDemoUpdate.zip";
        setting_->executable_name = "moskeldemo";
        setting_->archive_name = "MoskelDemoUpdate.zip";
        // The update is a script that writes down the arguments it was started
        // with, and takes over as the hand-over asks: one byte on its
        // descriptor 3, then the answer.
        const fs::path program = scratch_.path() / "program";
        qv::test::write_file(program,
                             "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$TEVRIN_TEST_RECORD\"\n"
                             "printf R >&3\nhead -c 1 <&3 >/dev/null\n");
        test::make_archive(scratch_.path() / "update.zip", "executable", "moskeldemo",
                           program.string());
        qv::test::CapturedLog::instance().clear();
    }

    std::unique_ptr<Updater> make_updater(
        std::chrono::milliseconds startup_limit = UpdateSchedule().startup_limit) {
        UpdateSchedule schedule;
        schedule.timer = timer_;
        schedule.wake_period = boost::chrono::milliseconds(10);
        schedule.startup_limit = startup_limit;
        return std::make_unique<Updater>(&instance_, &database_.connection(), "1.14.1", setting_,
                                         std::move(schedule));
    }

    void publish_update() const {
        server_.publish_version("1.14.2");
        server_.publish_archive("1.14.2", scratch_.path() / "update.zip");
    }

    // The arguments the started update was given, once it has written them.
    std::string recorded_arguments() const {
        eventually([&] { return fs::exists(record_) && fs::file_size(record_) > 0; }, kWaitLimit);
        return qv::test::read_file(record_);
    }

    static std::vector<std::string> log_lines() {
        return qv::test::CapturedLog::instance().lines();
    }

    std::vector<std::string> working_files() const {
        std::vector<std::string> names;
        const fs::path folder = scratch_.path() / "cache" / kWorkingFolderName;
        if (fs::exists(folder)) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    qv::test::ScratchDirectory scratch_;
    const fs::path record_ = scratch_.path() / "record";
    const qv::test::ScopedEnvironment trust_{"SSL_CERT_FILE", test::kTrustedIssuer};
    const qv::test::ScopedEnvironment cache_{"XDG_CACHE_HOME",
                                             (scratch_.path() / "cache").string()};
    const qv::test::ScopedEnvironment record_variable_{"TEVRIN_TEST_RECORD", record_.string()};
    const DownloadServer server_;
    qv::test::ScratchDatabase database_;
    qv::tevrin_instance instance_{"token"};
    const boost::shared_ptr<UpdateSetting> setting_ = boost::make_shared<UpdateSetting>();
    const std::shared_ptr<FakeTimer> timer_ = std::make_shared<FakeTimer>();
};

TEST_F(UpdaterTest, FirstPeriodicCheckComesTwelveHoursAfterTheStart) {
    server_.publish_version("1.14.1");
    const auto updater = make_updater();
    updater->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    timer_->seconds = 12 * 3600 - 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(server_.requests(), IsEmpty());

    timer_->seconds = 12 * 3600;
    EXPECT_TRUE(eventually([&] { return server_.requests().size() == 1; }, kWaitLimit));
    EXPECT_TRUE(eventually(
        [&] {
            return !log_lines().empty() && log_lines().back() == "400 No update required 1.14.1.0";
        },
        kWaitLimit));
    // The next one is twelve hours after that.
    timer_->seconds = 24 * 3600 - 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server_.requests().size(), 1u);
    timer_->seconds = 24 * 3600;
    EXPECT_TRUE(eventually([&] { return server_.requests().size() == 2; }, kWaitLimit));
}

// With the moment by which the user must have an agent: the program's start
// and the start-up's answer limit, not the check's own start.
TEST_F(UpdaterTest, StartupCheckStartsStageOneWithTheCallersPathAndId) {
    publish_update();
    const auto updater = make_updater();
    const auto program_start = std::chrono::steady_clock::now() - std::chrono::milliseconds(300);
    EXPECT_TRUE(updater->check_at_startup(program_start));

    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
        (program_start + UpdateSchedule().startup_answer_limit).time_since_epoch());
    const std::string json = "{\"callingExecutable\":\"" + current_application_path().string() +
                             "\",\"callingProcessId\":" + std::to_string(::getpid()) +
                             ",\"startupDeadline\":" + std::to_string(deadline.count()) + "}";
    EXPECT_EQ(recorded_arguments(),
              "--update-stage-one-json" + std::string(1, '\0') + json + std::string(1, '\0'));
    // Both files wait in the working folder for the updated program to remove.
    const WorkingFolder folder(*setting_);
    EXPECT_TRUE(fs::exists(folder.executable_path()));
    EXPECT_TRUE(fs::exists(folder.archive_path()));
}

TEST_F(UpdaterTest, StartupCheckThatFindsNothingOrFailsLetsTheProgramRunOn) {
    server_.publish_version("1.14.1");
    const auto updater = make_updater();
    EXPECT_FALSE(updater->check_at_startup());
    EXPECT_THAT(log_lines(), Contains("400 No update required 1.14.1.0"));

    // Published, but the archive is at neither location.
    qv::test::CapturedLog::instance().clear();
    server_.publish_version("1.14.2");
    EXPECT_FALSE(updater->check_at_startup());
    EXPECT_THAT(log_lines(), Contains(HasSubstr("400 Updater exception: ")));
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_THAT(server_.requests(), Contains("/moskel/windows/1.14.2/MoskelDemoUpdate.zip"));
}

TEST_F(UpdaterTest, PeriodicCheckSignalsUpdateReadyOnlyAfterStageOneStartedTheUpdate) {
    server_.publish_version("1.14.2");
    const auto updater = make_updater();
    std::atomic<int> ready{0};
    updater->connect_update_ready([&] { ++ready; });
    updater->start();

    // Stage one fails: the archive is missing. The scheduler logs it.
    timer_->seconds = 12 * 3600;
    EXPECT_TRUE(eventually(
        [&] {
            const auto lines = log_lines();
            return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.rfind("400 Unhandled exception: ", 0) == 0;
            });
        },
        kWaitLimit));
    EXPECT_EQ(ready, 0);

    publish_update();
    timer_->seconds = 24 * 3600;
    EXPECT_TRUE(eventually([&] { return ready == 1; }, kWaitLimit));
    EXPECT_NE(recorded_arguments().find("--update-stage-one-json"), std::string::npos);
    // Nobody waits for a start here: stage two keeps its whole take-over limit.
    EXPECT_EQ(recorded_arguments().find("startupDeadline"), std::string::npos);
}

// Download locations that accept and never answer, or answer a byte every two
// seconds, cannot hold the start: the start-up check gives up at its limit,
// leaves nothing behind, and the scheduler thread makes the check once it runs.
// At start-up the user waits: an update found early in the start is handed
// over, its stage two given a second at least however little of the check's
// own limit is left; one found too late to be handed over within the start,
// counted from the program's start (not from the check's), is put off to the
// scheduler thread, which hands it over once the program runs, as a version
// that was never tried.
TEST_F(UpdaterTest, AtStartUpAnUpdateIsHandedOverInTimeOrPutOff) {
    // A stage two that needs more than the check's limit to take over.
    const fs::path program = scratch_.path() / "slow-program";
    qv::test::write_file(program,
                         "#!/bin/sh\nsleep 0.6\nprintf '%s\\0' \"$@\" > \"$TEVRIN_TEST_RECORD\"\n"
                         "printf R >&3\nhead -c 1 <&3 >/dev/null\n");
    test::make_archive(scratch_.path() / "slow.zip", "executable", "moskeldemo", program.string());
    server_.publish_version("1.14.2");
    server_.publish_archive("1.14.2", scratch_.path() / "slow.zip");

    const auto updater = make_updater(std::chrono::milliseconds(300));
    EXPECT_TRUE(updater->check_at_startup(std::chrono::steady_clock::now()));
    EXPECT_NE(recorded_arguments().find("\"startupDeadline\":"), std::string::npos);

    // Another start, the first hand-over forgotten.
    fs::remove(record_);
    ForgetHandover(database_.connection(), ToVersion("1.14.2"));
    qv::test::CapturedLog::instance().clear();
    const auto late = make_updater();
    std::atomic<int> ready{0};
    late->connect_update_ready([&] { ++ready; });
    // Five seconds into the start no hand-over leaves the new program its time
    // and the user an agent by the start's deadline.
    EXPECT_FALSE(
        late->check_at_startup(std::chrono::steady_clock::now() - std::chrono::seconds(5)));
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_THAT(log_lines(), Contains("400 The update check goes on once the program runs"));
    late->start();
    EXPECT_TRUE(eventually([&] { return ready == 1; }, kWaitLimit));
    EXPECT_EQ(recorded_arguments().find("startupDeadline"), std::string::npos);
    EXPECT_THAT(log_lines(), Not(Contains(HasSubstr("not tried again"))));
}

TEST_F(UpdaterTest, StartupCheckCutShortByItsLimitIsMadeOnTheSchedulerThread) {
    using Behaviour = DownloadServer::Behaviour;
    struct Case {
        const char* name;
        Behaviour behaviour;
    };
    const std::vector<Case> cases = {
        {"silent", Behaviour::stall},
        {"trickling", Behaviour::trickle},
        {"trickling the archive", Behaviour::trickle_archives},
    };
    constexpr std::chrono::milliseconds kLimit(500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::CapturedLog::instance().clear();
        const DownloadServer slow(c.behaviour);
        slow.publish_version("1.14.2");
        slow.publish_archive("1.14.2", scratch_.path() / "update.zip");
        setting_->default_location = slow.location();
        setting_->fallback_location = slow.location();
        const int connections = slow.connections();
        const auto updater = make_updater(kLimit);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(updater->check_at_startup());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, kLimit);
        EXPECT_LT(took, kLimit + std::chrono::seconds(1));
        EXPECT_THAT(log_lines(), Contains(HasSubstr("400 Updater exception: ")));
        EXPECT_THAT(log_lines(), Contains("400 The update check goes on once the program runs"));
        EXPECT_THAT(working_files(), Not(Contains("MoskelDemoUpdate.zip")));
        const int startup_connections = slow.connections();
        EXPECT_GT(startup_connections, connections);

        // The scheduler's clock stands still: only the check left over is due.
        updater->start();
        EXPECT_TRUE(
            eventually([&] { return slow.connections() > startup_connections; }, kWaitLimit));
    }
}

// An update that the start-up check had no time to find is found on the
// scheduler thread, and goes the way of any found there: stage one, then
// update-ready.
TEST_F(UpdaterTest, UpdateFoundByTheCheckLeftOverAtStartGoesThroughUpdateReady) {
    publish_update();
    const auto updater = make_updater(std::chrono::milliseconds(0));
    std::atomic<int> ready{0};
    updater->connect_update_ready([&] { ++ready; });
    EXPECT_FALSE(updater->check_at_startup());
    EXPECT_THAT(server_.requests(), IsEmpty());
    EXPECT_FALSE(fs::exists(record_));

    updater->start();
    EXPECT_TRUE(eventually([&] { return ready == 1; }, kWaitLimit));
    EXPECT_NE(recorded_arguments().find("--update-stage-one-json"), std::string::npos);
}

// Exit does not wait for a check: stop gives up the download in progress,
// removes its file and lets the scheduler thread end at once.
TEST_F(UpdaterTest, StopGivesUpTheDownloadInProgressAndRemovesItsFile) {
    const DownloadServer slow(DownloadServer::Behaviour::trickle_archives);
    slow.publish_version("1.14.2");
    slow.publish_archive("1.14.2", scratch_.path() / "update.zip");
    setting_->default_location = slow.location();
    const auto updater = make_updater();
    std::atomic<int> ready{0};
    updater->connect_update_ready([&] { ++ready; });
    updater->start();
    timer_->seconds = 12 * 3600;
    ASSERT_TRUE(eventually([&] { return slow.requests().size() == 2 && !working_files().empty(); },
                           kWaitLimit));
    EXPECT_THAT(working_files(), Contains("MoskelDemoUpdate.zip"));

    const auto start = std::chrono::steady_clock::now();
    updater->stop();
    updater->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_THAT(working_files(), IsEmpty());
    EXPECT_THAT(log_lines(), Contains("400 Update check given up: the program ends"));
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(slow.requests(),
              (std::vector<std::string>{"/moskel/windows/update.json",
                                        "/moskel/windows/1.14.2/MoskelDemoUpdate.zip"}));
}

}  // namespace
}  // namespace qv::update
