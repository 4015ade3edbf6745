// The screen-cast portal client against a stand-in portal process on a private session bus, and
// the PipeWire remote it hands out read like the desktop's: the stream of the node it names.
#include <gtest/gtest.h>

#include <QDBusConnection>

#include "EventLoop.h"
#include "PortalBus.h"
#include "VideoSourceNode.h"
#include "app/capture/PipeWireStream.h"
#include "app/capture/ScreenCastPortal.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivatePipeWire.h"
#include "testsupport/Process.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;

class Portal : public ::testing::Test {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // QtDBus moves every message through a connection thread of its own, inside Qt and libdbus,
        // which are not built for the thread sanitizer: it cannot see their locks and reports each
        // hand-over as a race. The client itself runs on one thread; the stream it leads to is
        // covered under the sanitizer by the PipeWire session tests.
        GTEST_SKIP() << "QtDBus's uninstrumented connection thread";
#endif
        pw_ = std::make_unique<testsupport::PrivatePipeWire>();
        bus_ = test::startSessionBus(pw_->dir() + "/run/bus");
        ASSERT_TRUE(bus_);
        address_ = "unix:path=" + pw_->dir() + "/run/bus";
        connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(address_), "portal-test"));
        ASSERT_TRUE(connection_->isConnected());
    }
    void TearDown() override {
        if (!connection_) return;
        connection_.reset();
        QDBusConnection::disconnectFromBus("portal-test");
    }

    // The stand-in portal with these options, once it owns the portal's name.
    std::unique_ptr<testsupport::Process> startPortal(std::vector<std::string> options) {
        auto portal = test::startFakePortal(address_, pw_->dir() + "/run/pipewire-0", options);
        EXPECT_TRUE(portal);
        return portal;
    }

    std::unique_ptr<testsupport::PrivatePipeWire> pw_;
    std::unique_ptr<testsupport::Process> bus_;
    std::string address_;
    std::unique_ptr<QDBusConnection> connection_;
};

TEST_F(Portal, SharesAMonitorAsThePipeWireNodeItNames) {
    // The monitor's picture: a node in the session that the portal's remote reaches.
    auto screen = test::publishVideoSource("node.name=portal-screen", pw_->env());
    ASSERT_TRUE(pw_->waitForNode("portal-screen")) << pw_->log();
    const std::uint32_t node = test::nodeId("portal-screen", pw_->env());
    ASSERT_NE(node, 0u);
    auto portal = startPortal({"--node", std::to_string(node)});
    EXPECT_EQ(ScreenCastPortal::unavailableReason(*connection_), "");

    ScreenCastPortal client(*connection_);
    int fd = -1;
    quint32 startedNode = 0;
    QSize size;
    QString failure;
    QObject::connect(&client, &ScreenCastPortal::started, [&](int f, quint32 n, QSize s) {
        fd = f;
        startedNode = n;
        size = s;
    });
    QObject::connect(&client, &ScreenCastPortal::failed,
                     [&](const QString& why) { failure = why; });
    client.start();
    ASSERT_TRUE(test::runUntil([&] { return fd >= 0 || !failure.isEmpty(); }))
        << portal->stdoutText();
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_TRUE(client.active());
    EXPECT_EQ(startedNode, node);
    EXPECT_EQ(size, QSize(64, 48));
    // The portal's answer can reach the client before its own line reaches this test's reader.
    ASSERT_TRUE(portal->waitForStdoutLine("OpenPipeWireRemote", 10s)) << portal->stdoutText();
    EXPECT_EQ(portal->stdoutLines(),
              (std::vector<std::string>{"ready", "CreateSession",
                                        "SelectSources types=1 multiple=false cursor_mode=2",
                                        "Start", "OpenPipeWireRemote"}));

    std::string why;
    auto stream = PipeWireStream::openRemote(fd, startedNode, &why);
    ASSERT_TRUE(stream) << why;
    PipeWireFrame frame;
    ASSERT_EQ(stream->next(&frame, 10s), PipeWireStream::Result::Picture) << stream->error();
    EXPECT_EQ(frame.width, 64);
    EXPECT_EQ(frame.pixelFormat, "bgra");
    EXPECT_EQ(std::vector<std::uint8_t>(frame.pixels.begin(), frame.pixels.begin() + 4),
              (std::vector<std::uint8_t>{0x99, 0x66, 0x33, 0xff}));

    // Stopping closes the portal's session.
    client.stop();
    EXPECT_FALSE(client.active());
    ASSERT_TRUE(portal->waitForOutput(
        [](const std::string& out, const std::string&) {
            return out.find("Close /org/freedesktop/portal/desktop/session/") != std::string::npos;
        },
        10s));
}

TEST_F(Portal, SaysWhyItCannotShare) {
    EXPECT_NE(
        ScreenCastPortal::unavailableReason(*connection_).find("offers no screen-cast portal"),
        std::string::npos);
    {
        auto windowsOnly = startPortal({"--source-types", "2"});
        EXPECT_EQ(ScreenCastPortal::unavailableReason(*connection_),
                  "the desktop's screen-cast portal cannot share a monitor");
    }

    // The person cancels in the desktop's dialog; a portal without embedded cursors is not asked
    // for one.
    auto cancelling = startPortal({"--answer", "1", "--cursor-modes", "1"});
    ScreenCastPortal client(*connection_);
    QString failure;
    bool started = false;
    QObject::connect(&client, &ScreenCastPortal::started, [&] { started = true; });
    QObject::connect(&client, &ScreenCastPortal::failed,
                     [&](const QString& why) { failure = why; });
    client.start();
    ASSERT_TRUE(test::runUntil([&] { return !failure.isEmpty(); })) << cancelling->stdoutText();
    EXPECT_EQ(failure, "screen sharing was cancelled");
    EXPECT_FALSE(started);
    EXPECT_FALSE(client.active());
    EXPECT_TRUE(cancelling->waitForOutput(
        [](const std::string& out, const std::string&) {
            return out.find("SelectSources types=1 multiple=false cursor_mode=0\n") !=
                       std::string::npos &&
                   out.find("Close ") != std::string::npos;
        },
        10s))
        << cancelling->stdoutText();
}

}  // namespace
}  // namespace orvane::capture
