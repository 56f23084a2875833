/*
 * Checks how the stage-one argument (the calling executable's path, its process id and an optional
 * start-up deadline) is written and read. Each test builds the value with WriteStageOneArgument
 * and renders it with json::write_json_value. Where it reads the value back, it parses the text
 * with json::read_json_object and then calls ToStageOneArgument. Bad input must throw
 * qv::ParseException, whose message names the failed check and the member.
 */
#include "update/stage_argument.hpp"

#include "core/exception.hpp"
#include "support/error_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv::update {
namespace {

TEST(StageOneArgument, IsCompactJsonWithBothMembersInOrder) {
    EXPECT_EQ(json::write_json_value(WriteStageOneArgument({"/opt/moskel/moskeldemo", 4242, {}})),
              R"({"callingExecutable":"/opt/moskel/moskeldemo","callingProcessId":4242})");
}

// The start-up deadline comes third, in whole milliseconds of the clock every
// process reads, and arrives as the same moment; without one there is none.
TEST(StageOneArgument, TheStartupDeadlineTravelsWhenThereIsOne) {
    using std::chrono::steady_clock;
    // The deadline is a fixed count of milliseconds, so the expected text can spell out exactly
    // 123456789.
    const steady_clock::time_point deadline{std::chrono::milliseconds(123456789)};
    const std::string text =
        json::write_json_value(WriteStageOneArgument({"/opt/moskel/moskeldemo", 4242, deadline}));
    EXPECT_EQ(text, R"({"callingExecutable":"/opt/moskel/moskeldemo","callingProcessId":4242,)"
                    R"("startupDeadline":123456789})");
    EXPECT_EQ(ToStageOneArgument(json::read_json_object(text)).startup_deadline, deadline);

    // Cast to whole milliseconds first, so the round trip, which keeps only whole milliseconds,
    // compares equal to the original.
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(steady_clock::now());
    EXPECT_EQ(ToStageOneArgument(json::read_json_object(
                                     json::write_json_value(WriteStageOneArgument({"/x", 1, now}))))
                  .startup_deadline,
              now);
    // An absent member and an explicit null must both read back as no deadline.
    for (const char* without : {R"({"callingExecutable":"/x","callingProcessId":1})",
                                R"({"callingExecutable":"/x","callingProcessId":1,)"
                                R"("startupDeadline":null})"}) {
        EXPECT_EQ(ToStageOneArgument(json::read_json_object(without)).startup_deadline,
                  std::nullopt)
            << without;
    }
}

TEST(StageOneArgument, PathsSurviveTheWayThereAndBack) {
    // Spaces, quotes, backslashes, non-ASCII text and shell characters must all return byte for
    // byte, so the writer's escaping and the reader's decoding must undo each other.
    for (const std::string path :
         {"/home/a user/My Programs/moskeldemo", "/opt/\"quoted\"/back\\slash", "/opt/Zürich/日本",
          "/opt/semi;colon $HOME `x`"}) {
        const std::string text = json::write_json_value(WriteStageOneArgument({path, 17, {}}));
        const StageOneArgument read = ToStageOneArgument(json::read_json_object(text));
        EXPECT_EQ(read.calling_executable, path);
        EXPECT_EQ(read.calling_process_id, 17);
    }
}

TEST(StageOneArgument, RefusesMissingOrMistypedMembers) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Among the cases, a process id of 2^32 must be refused as out of range rather than wrapped.
    const std::vector<Case> cases = {
        {R"({"callingProcessId":1})", "failed to find: callingExecutable"},
        {R"({"callingExecutable":"/x"})", "failed to find: callingProcessId"},
        {R"({"callingExecutable":7,"callingProcessId":1})", "invalid type of: callingExecutable"},
        {R"({"callingExecutable":"/x","callingProcessId":"1"})",
         "invalid type of: callingProcessId"},
        {R"({"callingExecutable":"/x","callingProcessId":4294967296})",
         "integer out of range: callingProcessId"},
        {R"({"callingExecutable":"/x","callingProcessId":1,"startupDeadline":"5"})",
         "invalid type of: startupDeadline"},
    };
    for (const Case& c : cases) {
        try {
            ToStageOneArgument(json::read_json_object(c.text));
            // Reached only if nothing threw; ADD_FAILURE lets the loop go on, so every case is
            // still checked.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const qv::ParseException& error) {
            // The whole message must match, so both the kind of fault and the member's name are
            // checked.
            EXPECT_EQ(qv::test::message_of(error), c.message) << c.text;
        }
    }
}

}  // namespace
}  // namespace qv::update
