#pragma once
// Whether the user's desktop session is still there: a program that would
// start another one for the user (an update putting the previous version back)
// asks first, so that nothing is left running headless after a log-out.

namespace qv::platform {

// True when this process was started in a desktop session (DISPLAY or
// WAYLAND_DISPLAY is set) and none of its displays accepts a connection any
// more: the session has ended. False while one answers, and for a process
// started without a display, whose session cannot be told to have ended. A
// display on another host is taken to be there: no name is looked up.
bool desktop_session_ended();

}  // namespace qv::platform
