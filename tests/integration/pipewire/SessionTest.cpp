// The private PipeWire session itself: a stream that names a Video/Source node is linked to it and
// gets its frames, also after the session was restarted in the same folder; the desktop session
// also offers the portal's Camera interface with the camera allowed.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/PrivatePipeWire.h"

namespace {

using testsupport::PrivatePipeWire;

constexpr int kWidth = 320, kHeight = 240, kFrames = 30;
constexpr std::uintmax_t kFrameBytes = std::uintmax_t(kWidth) * kHeight * 4;

// A live, uniformly coloured test picture (pattern "white" or "black") published as a
// Video/Source node named `name`.
std::unique_ptr<testsupport::Process> publish(const PrivatePipeWire& pw, const std::string& name,
                                              const std::string& pattern) {
    return testsupport::gstLaunch(
        {"videotestsrc", "is-live=true", "pattern=" + pattern, "!",
         "video/x-raw,format=BGRx,width=" + std::to_string(kWidth) +
             ",height=" + std::to_string(kHeight) + ",framerate=30/1",
         "!", "pipewiresink", "mode=provide",
         "stream-properties=props,media.class=Video/Source,media.role=Camera,node.name=" + name},
        pw.env());
}

// Captures kFrames frames from the node: the file holds exactly that many BGRA frames, and they
// are white (the named source's, not the other's black).
void expectWhiteFrames(const PrivatePipeWire& pw, const std::string& node,
                       const std::string& file) {
    ASSERT_TRUE(pw.waitForNode(node)) << pw.log();
    auto run = testsupport::captureFrames(pw.env(), node, kFrames, file);
    ASSERT_TRUE(run.ok()) << run.output << "\n" << pw.log();
    ASSERT_EQ(std::filesystem::file_size(file), kFrames * kFrameBytes);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find_first_not_of('\xff'), std::string::npos) << "not all white";
}

TEST(PipeWireSession, AReaderNamingASourceGetsItsFramesAlsoAfterARestart) {
    PrivatePipeWire pw;
    // Two sources, so that linking by name (not to whichever source comes first) is what is shown.
    auto other = publish(pw, "orvane-other", "black");
    auto source = publish(pw, "orvane-smoke", "white");
    expectWhiteFrames(pw, "orvane-smoke", pw.dir() + "/before.raw");

    pw.stop();
    EXPECT_FALSE(pw.running());
    // The publishers lost their daemon; new ones reach the restarted session.
    other->kill(SIGKILL);
    source->kill(SIGKILL);
    pw.start();
    ASSERT_TRUE(pw.running());
    other = publish(pw, "orvane-other", "black");
    source = publish(pw, "orvane-smoke", "white");
    expectWhiteFrames(pw, "orvane-smoke", pw.dir() + "/after.raw");
}

// dbus-send on the session's bus; its output, or the failure.
std::string dbusSend(const PrivatePipeWire& pw, std::vector<std::string> args) {
    args.insert(args.begin(), {"--session", "--print-reply"});
    testsupport::Process p(testsupport::programPath("dbus-send"), std::move(args), pw.env());
    const auto status = p.waitFor(std::chrono::seconds(10));
    return (status && status->exitedWith(0) ? "" : "FAILED ") + p.stdoutText() + p.stderrText();
}

TEST(PipeWireSession, ADesktopSessionOffersTheCameraPortalWithTheCameraAllowed) {
    PrivatePipeWire pw(testsupport::PrivatePipeWireOptions{.desktop = true});
    for (int round = 0; round < 2; ++round) {
        // The Camera interface exists only with an Access backend installed.
        const std::string version = dbusSend(
            pw, {"--dest=org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.portal.Camera",
                 "string:version"});
        EXPECT_NE(version.find("uint32"), std::string::npos) << version << pw.log();
        // Applications outside a sandbox ("") may use the camera, as after a dialog's yes.
        const std::string stored = dbusSend(
            pw, {"--dest=org.freedesktop.impl.portal.PermissionStore",
                 "/org/freedesktop/impl/portal/PermissionStore",
                 "org.freedesktop.impl.portal.PermissionStore.Lookup", "string:devices",
                 "string:camera"});
        EXPECT_NE(stored.find("string \"\"\n"), std::string::npos) << stored;
        EXPECT_NE(stored.find("string \"yes\""), std::string::npos) << stored;
        // Ordinary clients are served as in the headless session.
        auto source = publish(pw, "orvane-smoke", "white");
        expectWhiteFrames(pw, "orvane-smoke", pw.dir() + "/frames.raw");
        source->kill(SIGKILL);
        source->waitFor(std::chrono::seconds(5));
        // Once more after a restart in the same folder.
        pw.stop();
        EXPECT_FALSE(pw.running());
        pw.start();
        ASSERT_TRUE(pw.running());
    }
}

}  // namespace
