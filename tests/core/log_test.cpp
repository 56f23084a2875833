#include "core/log.hpp"

#include "platform/system/process.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qv::test::read_file;
using qv::test::write_file;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// What a line adds around its message; the same for every line of this process
// and thread at level 400.
std::size_t line_overhead() {
    return qv::LogInstance::instance()->format_line(0, 400, "").size();
}

TEST(LogLevelName, EachLevelAndAnythingElse) {
    const std::vector<std::pair<int, std::string>> cases = {
        {100, "FATAL  "}, {200, "ERROR  "},  {300, "WARNING"},        {400, "INFO   "},
        {500, "DEBUG  "}, {600, "TRACE  "},  {700, "TRACE_DETAILED"}, {0, "UNKNOWN"},
        {450, "UNKNOWN"}, {-400, "UNKNOWN"},
    };
    for (const auto& [level, name] : cases) {
        EXPECT_EQ(qv::log_level_name(level), name) << level;
    }
}

TEST(LogLine, FieldsGoIntoTheTemplate) {
    const std::string& line_template = qv::LogInstance::instance()->line_template();
    struct Case {
        unsigned long process_id;
        unsigned long thread_id;
        unsigned indent;
        int level;
        std::string message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {4312, 5120, 0, 400, "hello", "2026-01-02 03:04:05 {4312 :5120 }:INFO    hello"},
        {7, 12345, 0, 200, "x", "2026-01-02 03:04:05 {7    :12345}:ERROR   x"},
        {1234567, 1, 0, 700, "", "2026-01-02 03:04:05 {1234567:1    }:TRACE_DETAILED "},
        {1, 1, 1, 400, "m", "2026-01-02 03:04:05 {1    :1    }:INFO        m"},
        {1, 1, 3, 400, "m", "2026-01-02 03:04:05 {1    :1    }:INFO        |   |   m"},
        // Placeholders inside the message are the user's text, not the template's.
        {1, 1, 0, 400, "%date% %message% %level%",
         "2026-01-02 03:04:05 {1    :1    }:INFO    %date% %message% %level%"},
    };
    for (const Case& c : cases) {
        qv::LogLineFields fields;
        fields.date = "2026-01-02 03:04:05";
        fields.process_id = c.process_id;
        fields.thread_id = c.thread_id;
        fields.indent = c.indent;
        fields.level = c.level;
        EXPECT_EQ(qv::expand_log_line(line_template, fields, c.message), c.line);
    }
}

TEST(LogLine, CarriesTheCurrentTimeAndIds) {
    const std::string line = qv::LogInstance::instance()->format_line(0, 300, "text");
    const std::string ids = (boost::format("{%-5d:%-5d}") % qv::platform::current_process_id() %
                             qv::platform::current_thread_id())
                                .str();
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \{[^}]*\}:WARNING text)")))
        << line;
    EXPECT_EQ(line.substr(20, ids.size()), ids) << line;
}

TEST(FormatString, BothPlaceholderStylesAndEachArgumentType) {
    EXPECT_EQ(qv::FormatString("Unhandled exception: %s", std::string("boom")),
              "Unhandled exception: boom");
    EXPECT_EQ(qv::FormatString("Updater exception: %1%", "gone"), "Updater exception: gone");
    EXPECT_EQ(qv::FormatString("%1% and %1%", 7), "7 and 7");
    EXPECT_EQ(qv::FormatString("Version: %s", "1.14.1"), "Version: 1.14.1");
}

TEST(FormatString, PlaceholdersThatDoNotFitThrow) {
    EXPECT_THROW(qv::FormatString("no placeholder", 1), boost::io::format_error);
    EXPECT_THROW(qv::FormatString("%1% %2%", "one"), boost::io::format_error);
}

class FileLogTargetTest : public ::testing::Test {
protected:
    qv::test::ScratchDirectory scratch;
    fs::path log_path = scratch / "agent.log";
    fs::path backup_path = scratch / "agent.old.log";
};

TEST_F(FileLogTargetTest, RotatesWhenTheNextLineWouldReachTheLimit) {
    // The file holds content from an earlier run; the line's length without its
    // line feed, added to that, decides.
    const int limit = 500000;
    const std::size_t overhead = line_overhead();
    struct Case {
        std::size_t existing;
        std::size_t line_length;
        bool rotates;
    };
    const std::size_t line = overhead + 10;
    const std::vector<Case> cases = {
        {limit - line, line, true},
        {limit - line, line - 1, false},
        {limit - line - 1, line, false},
        {0, static_cast<std::size_t>(limit), true},
        {0, static_cast<std::size_t>(limit) - 1, false},
    };
    for (const Case& c : cases) {
        fs::remove(backup_path);
        const std::string old_content =
            c.existing == 0 ? std::string() : std::string(c.existing - 1, 'o') + "\n";
        write_file(log_path, old_content);
        const std::string message(c.line_length - overhead, 'm');
        qv::FileLogTarget(log_path, backup_path, limit).write(0, 400, message);

        const std::string written = lines_of(read_file(log_path)).back();
        EXPECT_EQ(written.size(), c.line_length);
        EXPECT_EQ(fs::exists(backup_path), c.rotates) << c.existing << " + " << c.line_length;
        // Compared as booleans: a failure would otherwise print half a megabyte.
        if (c.rotates) {
            EXPECT_TRUE(read_file(backup_path) == old_content);
            EXPECT_TRUE(read_file(log_path) == written + "\n");
        } else {
            EXPECT_TRUE(read_file(log_path) == old_content + written + "\n");
        }
    }
}

TEST_F(FileLogTargetTest, KeepsOneBackupGeneration) {
    const int limit = static_cast<int>(line_overhead()) + 3;
    qv::FileLogTarget target(log_path, backup_path, limit);
    target.write(0, 400, "A");  // empty file: 0 + overhead + 1 < limit
    target.write(0, 400, "B");  // rotates: the backup holds A
    target.write(0, 400, "C");  // rotates again: the backup now holds B
    EXPECT_THAT(lines_of(read_file(backup_path)), ::testing::ElementsAre(::testing::EndsWith("B")));
    EXPECT_THAT(lines_of(read_file(log_path)), ::testing::ElementsAre(::testing::EndsWith("C")));
}

TEST_F(FileLogTargetTest, TheLogIsReadableByItsUserAlone) {
    const auto mode_of = [](const fs::path& path) { return fs::status(path).permissions(); };
    const mode_t old_umask = ::umask(0);  // the laxest: nothing private comes from it

    const int limit = static_cast<int>(line_overhead()) + 3;
    qv::FileLogTarget target(log_path, backup_path, limit);
    target.write(0, 400, "A");
    EXPECT_EQ(mode_of(log_path), fs::perms::owner_read | fs::perms::owner_write);
    target.write(0, 400, "B");  // rotates: a new file again
    EXPECT_EQ(mode_of(log_path), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(backup_path), fs::perms::owner_read | fs::perms::owner_write);

    // A log an earlier version left readable by everyone is tightened when opened.
    const fs::path earlier = scratch / "earlier.log";
    write_file(earlier, "old line\n");
    fs::permissions(earlier, fs::perms(0644));
    qv::FileLogTarget(earlier, scratch / "earlier.old.log", 500000).write(0, 400, "new");
    EXPECT_EQ(mode_of(earlier), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(lines_of(read_file(earlier)),
                ::testing::ElementsAre("old line", ::testing::EndsWith("new")));
    ::umask(old_umask);
}

TEST_F(FileLogTargetTest, ALineThatCannotBeWrittenIsDroppedAndTheNextOneTriesAgain) {
    const fs::path folder = scratch / "later";
    qv::FileLogTarget target(folder / "agent.log", folder / "agent.old.log", 500000);
    target.write(0, 200, "lost");
    fs::create_directory(folder);
    target.write(0, 200, "kept");
    EXPECT_THAT(lines_of(read_file(folder / "agent.log")),
                ::testing::ElementsAre(::testing::EndsWith("ERROR   kept")));
}

TEST_F(FileLogTargetTest, ALinkAtTheLogsNameIsRefusedAndSaidOnce) {
    const fs::path victim = scratch / "victim";
    write_file(victim, "victim's\n");
    fs::permissions(victim, fs::perms(0644));
    fs::create_symlink(victim, log_path);
    qv::FileLogTarget target(log_path, backup_path, 500000);

    ::testing::internal::CaptureStderr();
    target.write(0, 400, "one");
    target.write(0, 400, "two");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Log file " + log_path.string() +
                  " not opened: it is a symbolic link, which is not followed\n");
    EXPECT_EQ(read_file(victim), "victim's\n");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644));

    // Once the link is gone the log opens again.
    fs::remove(log_path);
    target.write(0, 400, "three");
    EXPECT_THAT(lines_of(read_file(log_path)),
                ::testing::ElementsAre(::testing::EndsWith("three")));
}

TEST_F(FileLogTargetTest, AFailedRotationDropsTheLineAndIsRetried) {
    // A non-empty folder where the backup belongs cannot be removed.
    fs::create_directories(backup_path / "blocker");
    const int limit = static_cast<int>(line_overhead()) + 3;
    qv::FileLogTarget target(log_path, backup_path, limit);
    target.write(0, 400, "A");
    target.write(0, 400, "B");
    EXPECT_THAT(lines_of(read_file(log_path)), ::testing::ElementsAre(::testing::EndsWith("A")));

    fs::remove_all(backup_path);
    target.write(0, 400, "C");
    EXPECT_THAT(lines_of(read_file(backup_path)), ::testing::ElementsAre(::testing::EndsWith("A")));
    EXPECT_THAT(lines_of(read_file(log_path)), ::testing::ElementsAre(::testing::EndsWith("C")));
}

TEST_F(FileLogTargetTest, AMessageNeverSplitsItsLine) {
    // Text of a page that tries to end its line and write one of its own, and an
    // exception's description, which spans several lines.
    const std::string forged = "2026-01-02 03:04:05 {1    :1    }:INFO    Version: 6.6.6";
    const std::string page_text = "https://h:1/x\r\n" + forged;
    qv::FileLogTarget target(log_path, backup_path, 500000);
    target.write(0, 200, page_text + " is not a well formed URI reference.");
    target.write(0, 100, "first\nsecond\tthird\x1b[0m\\n");
    const std::vector<std::string> lines = lines_of(read_file(log_path));
    ASSERT_EQ(lines.size(), 2u) << read_file(log_path);
    EXPECT_THAT(lines[0], ::testing::EndsWith("}:ERROR   https://h:1/x\\r\\n" + forged +
                                              " is not a well formed URI reference."));
    EXPECT_THAT(lines[1], ::testing::EndsWith("}:FATAL   first\\nsecond\\tthird\\x1b[0m\\\\n"));
}

TEST_F(FileLogTargetTest, LinesOfConcurrentThreadsNeverInterleave) {
    qv::FileLogTarget target(log_path, backup_path, 1 << 30);
    const std::string message(300, 'x');
    boost::thread_group threads;
    for (int t = 0; t < 8; ++t) {
        threads.create_thread([&] {
            for (int i = 0; i < 200; ++i) {
                target.write(0, 400, message);
            }
        });
    }
    threads.join_all();
    const std::vector<std::string> lines = lines_of(read_file(log_path));
    ASSERT_EQ(lines.size(), 8u * 200u);
    const std::regex whole_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \{\d+ *:\d+ *\}:INFO    x{300})");
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, whole_line)) << line;
    }
}

class RecordingTarget : public qv::LogTarget {
public:
    explicit RecordingTarget(std::vector<std::string>& record, std::string name)
        : record_(record), name_(std::move(name)) {}
    void write(unsigned indent, int level, const std::string& message) override {
        record_.push_back(name_ + ":" + std::to_string(indent) + ":" + std::to_string(level) + ":" +
                          message);
    }

private:
    std::vector<std::string>& record_;
    std::string name_;
};

TEST(Log, EveryMessageReachesEveryTargetInOrderUnfiltered) {
    std::vector<std::string> record;
    qv::add_log_target(boost::make_shared<RecordingTarget>(record, "first"));
    qv::add_log_target(boost::make_shared<RecordingTarget>(record, "second"));

    LogText(700, "detail");
    LogFormat(200, "Unhandled exception: %s", "boom");
    log_message(12345, "odd level");

    EXPECT_THAT(record,
                ::testing::ElementsAre("first:0:700:detail", "second:0:700:detail",
                                       "first:0:200:Unhandled exception: boom",
                                       "second:0:200:Unhandled exception: boom",
                                       "first:0:12345:odd level", "second:0:12345:odd level"));
}

}  // namespace
