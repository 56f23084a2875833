// The parts of the hand-over that can be shown inside one process: the waits
// for another program, what stage two refuses, and how completion tells an
// update that took from one that did not. The hand-over as a whole, across
// three processes, is in handover_test.cpp.
#include "update/update_stages.hpp"

#include "core/exception.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "update/application_process.hpp"
#include "update/handover.hpp"
#include "update/working_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;

class UpdateStagesTest : public testing::Test {
protected:
    UpdateStagesTest() {
        setting_.executable_name = "moskeldemo";
        setting_.archive_name = "MoskelDemoUpdate.zip";
        fs::copy_file("/bin/sleep", sleeper_);
        qv::test::CapturedLog::instance().clear();
    }

    // Runs the copy of sleep for `seconds`; returns once it runs its file.
    std::unique_ptr<qv::test::PeerProcess> run_sleeper(const std::string& seconds) const {
        auto process = std::make_unique<qv::test::PeerProcess>(
            std::vector<std::string>{sleeper_.string(), seconds});
        qv::test::eventually([&] { return IsProgramRunning(sleeper_, 0); },
                             std::chrono::seconds(10));
        return process;
    }

    static int count_lines(const std::string& line) {
        int found = 0;
        for (const std::string& logged : qv::test::CapturedLog::instance().lines()) {
            found += logged == line ? 1 : 0;
        }
        return found;
    }

    qv::test::ScratchDirectory scratch_;
    const qv::test::ScopedEnvironment cache_{"XDG_CACHE_HOME",
                                             (scratch_.path() / "cache").string()};
    const fs::path sleeper_ = scratch_.path() / "sleeper";
    UpdateSetting setting_;
};

TEST_F(UpdateStagesTest, ProgramIsRunningOnlyWhileAProcessRunsIt) {
    EXPECT_FALSE(IsProgramRunning(sleeper_, 0));
    {
        const auto running = run_sleeper("30");
        EXPECT_TRUE(IsProgramRunning(sleeper_, 0));
        // The process id is not what tells.
        EXPECT_TRUE(IsProgramRunning(sleeper_, 1));
    }
    EXPECT_FALSE(IsProgramRunning(sleeper_, 0));
    // A file that is gone is not running, and that is no error.
    EXPECT_FALSE(IsProgramRunning(scratch_.path() / "missing", 0));
}

TEST_F(UpdateStagesTest, WaitLogsEveryPollUntilTheProgramEnds) {
    const auto running = run_sleeper("1.2");
    const auto start = Clock::now();
    EXPECT_TRUE(WaitWhileProgramRunning(sleeper_, 0));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 5000);
    // One line at each look, every 500 ms, while it runs.
    const int lines = count_lines("400 Program running: " + sleeper_.string());
    EXPECT_GE(lines, 2);
    EXPECT_NEAR(lines, static_cast<double>(waited) / 500, 1.0) << waited << " ms";
}

TEST_F(UpdateStagesTest, WaitGivesUpOnAProgramThatDoesNotEnd) {
    const auto running = run_sleeper("60");
    const auto start = Clock::now();
    EXPECT_FALSE(WaitWhileProgramRunning(
        sleeper_, 0, {std::chrono::milliseconds(100), std::chrono::milliseconds(700)}));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(700));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(count_lines("200 Gave up waiting for " + sleeper_.string()), 1);
}

TEST_F(UpdateStagesTest, ProgramThatCannotBeStartedIsReportedWithItsPath) {
    const fs::path missing = scratch_.path() / "moskeldemo";
    try {
        start_application(missing, {"--update-complete", "x"});
        ADD_FAILURE() << "started";
    } catch (const qv::InvokeProcessException& error) {
        const std::string* file = boost::get_error_info<qv::ErrorFile>(error);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(*file, missing.string());
        EXPECT_EQ(*boost::get_error_info<qv::ErrorCode>(error), ENOENT);
    }
}

// A deadline that passed before the hand-over began (a start-up whose time went
// on the way) gives the program no time, and the reason says so.
TEST_F(UpdateStagesTest, AHandOverPastItsDeadlineEndsTheProgramAtOnce) {
    const auto began = std::chrono::steady_clock::now();
    try {
        HandOver("/bin/sleep", {"60"}, std::chrono::seconds(10), {},
                 began - std::chrono::milliseconds(300));
        ADD_FAILURE() << "it took over";
    } catch (const qv::InvokeProcessException&) {
        EXPECT_THAT(qv::describe_current_exception(),
                    testing::HasSubstr("it did not take over within 0 ms"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

TEST_F(UpdateStagesTest, StageTwoNeedsTheAbsolutePathOfTheInstalledProgram) {
    for (const std::string path : {"", "moskeldemo", "install/moskeldemo"}) {
        EXPECT_THROW(RunStageTwo(path, 0, setting_, "1.14.2"), qv::ParameterException) << path;
    }
}

// It starts the installed program as it is, which here (sleep, given the
// completion switch) does not take over: that is reported.
TEST_F(UpdateStagesTest, StageTwoReplacesNothingWhileTheOldProgramRuns) {
    const auto running = run_sleeper("60");
    EXPECT_THROW(RunStageTwo(sleeper_, 0, setting_, "1.14.2",
                             {std::chrono::milliseconds(100), std::chrono::milliseconds(300)}),
                 qv::InvokeProcessException);
    EXPECT_EQ(count_lines("200 Gave up waiting for " + sleeper_.string()), 1);
    EXPECT_EQ(count_lines("200 Update given up: starting the installed program " +
                          sleeper_.string() + " as it is"),
              1);
    // Neither the update's executable nor a half-made copy appeared beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, testing::UnorderedElementsAre("sleeper"));
}

TEST_F(UpdateStagesTest, CompletionTellsWhetherTheRunningProgramIsTheUpdate) {
    const fs::path copy_of_this_program = scratch_.path() / "stage-two";
    fs::copy_file(current_application_path(), copy_of_this_program);
    const fs::path another_program = sleeper_;
    struct Case {
        const char* what;
        fs::path stage_two;
        bool updated;
    };
    const std::vector<Case> cases = {
        {"the same bytes", copy_of_this_program, true},
        {"other bytes: the copy failed", another_program, false},
        {"stage-two file already gone", scratch_.path() / "missing", false},
    };
    for (const Case& c : cases) {
        qv::test::CapturedLog::instance().clear();
        const WorkingFolder folder(setting_);
        qv::test::write_file(folder.executable_path(), "new");
        qv::test::write_file(folder.archive_path(), "archive");

        EXPECT_EQ(FinishUpdate(c.stage_two, 0, setting_), c.updated) << c.what;
        EXPECT_TRUE(fs::is_empty(folder.path())) << c.what;
        const auto failure = Contains(HasSubstr("200 Update failed: "));
        if (c.updated) {
            EXPECT_THAT(qv::test::CapturedLog::instance().lines(), testing::Not(failure)) << c.what;
        } else {
            EXPECT_THAT(qv::test::CapturedLog::instance().lines(), failure) << c.what;
        }
    }
}

}  // namespace
}  // namespace qv::update
