// The X server ends while the desktop's loop waits: its poll is the first to
// see the connection hang up (display_lost_case.hpp).

#include "display_lost_case.hpp"

namespace {

TEST(GtkDesktopDisplayLostTest, FoundByTheLoop) {
    qv::test::display_lost_case(qv::test::Finder::loop);
}

}  // namespace
