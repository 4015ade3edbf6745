// Test helper: a private D-Bus session bus and, on it, the stand-in screen-cast portal
// (app_capture_tests --fake-screencast-portal), for the tests of the portal client and of the
// application that asks it.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/Paths.h"
#include "testsupport/PrivatePipeWire.h"
#include "testsupport/Process.h"

namespace orvane::capture::test {

// dbus-daemon listening on the socket `socket`, once it prints its address; none (its error
// printed) when it does not start. Its address is "unix:path=" + socket.
inline std::unique_ptr<testsupport::Process> startSessionBus(const std::string& socket) {
    auto bus = std::make_unique<testsupport::Process>(
        testsupport::programPath("dbus-daemon"),
        std::vector<std::string>{"--nofork", "--print-address=1",
                                 "--config-file=" ORVANE_SOURCE_DIR
                                 "/scripts/pipewire/dbus-session.conf",
                                 "--address=unix:path=" + socket});
    if (!bus->waitForOutput(
            [](const std::string& out, const std::string&) { return out.ends_with("\n"); },
            std::chrono::seconds(10))) {
        std::cerr << bus->stderrText();
        return nullptr;
    }
    return bus;
}

// The stand-in portal on the bus at `address`, handing out the PipeWire socket `remote`, with the
// options FakeScreenCastPortal.h lists; once it owns the portal's name (else its error printed).
inline std::unique_ptr<testsupport::Process> startFakePortal(const std::string& address,
                                                             const std::string& remote,
                                                             std::vector<std::string> options) {
    options.insert(options.begin(), {"--fake-screencast-portal", "--remote", remote});
    auto portal = std::make_unique<testsupport::Process>(
        testsupport::binPath("app_capture_tests"), options,
        testsupport::Env{{"DBUS_SESSION_BUS_ADDRESS", address}});
    if (!portal->waitForStdoutLine("ready", std::chrono::seconds(10))) {
        std::cerr << portal->stderrText();
        return nullptr;
    }
    return portal;
}

}  // namespace orvane::capture::test
