/*
 * Tests open_with_preferred_program by putting a script named xdg-open first on PATH. The script
 * appends its argument count and first argument to a log, one line per start.
 */
#include "platform/desktop/desktop_open.hpp"

#include "support/file_contents.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The desktop's opener, replaced by one that writes down what it was given.
TEST(OpenWithPreferredProgram, StartsXdgOpenWithTheTargetAloneAndRefusesOptions) {
    qv::test::ScratchDirectory folder;
    const std::string log = folder / "opened";
    const std::string opener = folder / "xdg-open";
    // Each start logs count|first argument, so a target containing spaces must show as 1|... with
    // the spaces kept.
    qv::test::write_file(opener, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + log + "'\n");
    ::chmod(opener.c_str(), 0755);
    // The scratch folder comes first on PATH, so this script is found before any installed opener.
    qv::test::ScopedEnvironment path("PATH", folder.path().string() + ":/usr/bin:/bin");

    EXPECT_TRUE(qv::platform::open_with_preferred_program("http://localhost:14056/token/"));
    EXPECT_TRUE(qv::platform::open_with_preferred_program("/home/user/My Files"));
    // A target starting with a dash and an empty target are refused, so neither reaches the
    // opener.
    EXPECT_FALSE(qv::platform::open_with_preferred_program("--manual"));
    EXPECT_FALSE(qv::platform::open_with_preferred_program(""));
    // Polls up to 250 times at 20ms each, five seconds in all, for the two accepted lines, since
    // the log may be written after the calls return.
    for (int i = 0; i < 250 && std::ranges::count(qv::test::read_file(log), '\n') < 2; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    const std::string opened = qv::test::read_file(log);
    EXPECT_NE(opened.find("1|http://localhost:14056/token/\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find("1|/home/user/My Files\n"), std::string::npos) << opened;
    // The word appears nowhere in the log, so the refused option never got to the opener.
    EXPECT_EQ(opened.find("manual"), std::string::npos) << opened;
}

}  // namespace
