// The X server ends while the UI thread is busy, and a window asked for right
// after is the first to find the connection broken (display_lost_case.hpp).

#include "display_lost_case.hpp"

namespace {

TEST(GtkDesktopDisplayLostTest, FoundByAWindowAskedForAsItEnds) {
    qv::test::display_lost_case(qv::test::Finder::window);
}

}  // namespace
