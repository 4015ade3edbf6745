// Test helper: a stand-in for the desktop's screen-cast portal, run as a process of its own
// (app_capture_tests --fake-screencast-portal ...) on the session bus that DBUS_SESSION_BUS_ADDRESS
// names. It prints "ready" once it owns the portal's name, then one line per call it gets.
#pragma once

namespace orvane::capture::test {

// Options: --node <id> (the stream Start reports), --remote <socket> (what OpenPipeWireRemote
// connects to), --answer <response code of Start> (0 granted, 1 cancelled), --source-types <mask>,
// --cursor-modes <mask>.
int runFakeScreenCastPortal(int argc, char** argv);

}  // namespace orvane::capture::test
