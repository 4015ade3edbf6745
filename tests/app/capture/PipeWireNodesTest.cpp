// The camera list against a private PipeWire session: video sources appear and disappear with the
// programs that publish them, the camera's own nodes (published by the real platform daemon, camera
// extension and PipeWire export) never show, and the list comes back after the daemon restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "EventLoop.h"
#include "ScopedEnvironment.h"
#include "VideoSourceNode.h"
#include "app/capture/CameraList.h"
#include "app/capture/PipeWireNodes.h"
#include "app/capture/PipeWireStream.h"
#include "common/Identifiers.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/PrivatePipeWire.h"
#include "tools/pipewire/CameraSource.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;

class PipeWireSession : public ::testing::Test {
  protected:
    void SetUp() override {
        pw_ = std::make_unique<testsupport::PrivatePipeWire>();
        // This process's PipeWire clients find the private session through the environment.
        environment_ = std::make_unique<test::ScopedEnvironment>(pw_->env());
        char tmpl[] = "/tmp/orvane-capture-dev-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        emptyFolder_ = tmpl;
    }
    void TearDown() override {
        environment_.reset();
        pw_.reset();
        std::filesystem::remove_all(emptyFolder_);
    }

    CameraListOptions options() { return {.deviceFolder = emptyFolder_, .reconnect = 50ms}; }
    static std::vector<std::string> keys(const CameraList& list) {
        std::vector<std::string> out;
        for (const Camera& c : list.cameras()) out.push_back(c.key + " " + c.displayName);
        return out;
    }

    std::unique_ptr<testsupport::PrivatePipeWire> pw_;
    std::unique_ptr<test::ScopedEnvironment> environment_;
    std::string emptyFolder_;
};

TEST_F(PipeWireSession, ListsVideoSourcesAsTheyComeAndGo) {
    CameraList list(options());
    ASSERT_TRUE(test::runUntil([&] { return list.ready(); }));
    EXPECT_TRUE(list.pipeWireProblem().isEmpty()) << list.pipeWireProblem().toStdString();
    EXPECT_TRUE(list.cameras().empty());

    auto other =
        test::publishVideoSource("node.name=test-source,node.description=Desk-Camera", pw_->env());
    ASSERT_TRUE(test::runUntil([&] { return !list.cameras().empty(); })) << pw_->log();
    EXPECT_EQ(keys(list), (std::vector<std::string>{"pipewire:test-source Desk-Camera"}));
    const Camera camera = list.cameras()[0];
    EXPECT_EQ(camera.backend, Camera::Backend::PipeWire);
    EXPECT_EQ(camera.input.format, kPipeWireFormat);

    // What the list says opens the node: its pictures, as sent.
    ASSERT_TRUE(pw_->waitForNode("test-source"));
    std::string why;
    auto stream = PipeWireStream::open(camera.input.location, &why);
    ASSERT_TRUE(stream) << why;
    PipeWireFrame frame;
    ASSERT_EQ(stream->next(&frame, 10s), PipeWireStream::Result::Picture) << stream->error();
    EXPECT_EQ(frame.width, 64);
    EXPECT_EQ(frame.height, 48);
    EXPECT_EQ(frame.pixelFormat, "bgra");
    ASSERT_EQ(frame.pixels.size(), std::size_t(frame.stride) * 48);
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 64 * 48; ++i) expected.insert(expected.end(), {0x99, 0x66, 0x33, 0xff});
    EXPECT_EQ(frame.pixels, expected);
    const std::uint64_t first = frame.sequence;
    ASSERT_EQ(stream->next(&frame, 10s), PipeWireStream::Result::Picture) << stream->error();
    EXPECT_GT(frame.sequence, first);

    // Unplugged: gone from the list, and the stream ends rather than waiting for ever.
    other->kill(SIGTERM);
    ASSERT_TRUE(test::runUntil([&] { return list.cameras().empty(); }));
    PipeWireStream::Result result;
    while ((result = stream->next(&frame, 10s)) == PipeWireStream::Result::Picture) {
    }
    EXPECT_EQ(result, PipeWireStream::Result::Ended);
    EXPECT_FALSE(stream->error().empty());

    // A daemon restart loses the list; the list connects again by itself and follows the new
    // daemon's nodes.
    pw_->stop();
    ASSERT_TRUE(test::runUntil([&] { return !list.pipeWireProblem().isEmpty(); }));
    pw_->start();
    auto back = test::publishVideoSource(
        "node.name=test-source-2,node.description=Back,"
        "object.path=v4l2:/dev/video9",
        pw_->env());
    ASSERT_TRUE(test::runUntil([&] { return !list.cameras().empty(); })) << pw_->log();
    EXPECT_TRUE(list.pipeWireProblem().isEmpty());
    EXPECT_EQ(keys(list), (std::vector<std::string>{"pipewire:test-source-2 Back"}));
    EXPECT_EQ(list.cameras()[0].input, (CaptureInput{"video4linux2", "/dev/video9", {}, "Back"}));
}

TEST_F(PipeWireSession, TheCamerasOwnNodesNeverShow) {
    testsupport::PrivateDaemon daemon(
        testsupport::Env{{"HOSTOS_TRUST_ANCHORS", ORVANE_TEST_TRUST_ANCHORS}});
    testsupport::Env env = daemon.env();
    for (const auto& entry : pw_->env()) env.push_back(entry);
    testsupport::Process extension(testsupport::binPath("vcamext"), {}, daemon.env());
    testsupport::Process exporter(testsupport::binPath("hostos-pipewire"), {"--retry-ms", "100"},
                                  env);
    const std::string node = hostos::tools::pipewire::nodeName(orvane::CameraIdentifier);
    ASSERT_TRUE(pw_->waitForNode(node) && pw_->waitForNode(node + ".rgb"))
        << extension.stderrText() << exporter.stderrText() << pw_->log();

    // Seeing a node published after the camera's proves the list has been told of the camera's.
    CameraList list(options());
    auto other =
        test::publishVideoSource("node.name=test-source,node.description=Desk-Camera", pw_->env());
    ASSERT_TRUE(test::runUntil([&] { return !list.cameras().empty(); })) << pw_->log();
    EXPECT_EQ(keys(list), (std::vector<std::string>{"pipewire:test-source Desk-Camera"}));
}

TEST_F(PipeWireSession, WithoutADaemonTheListIsReadyAndSaysWhy) {
    pw_->stop();
    CameraList list(options());
    EXPECT_TRUE(list.ready());
    EXPECT_TRUE(list.cameras().empty());
    EXPECT_FALSE(list.pipeWireProblem().isEmpty());
}

}  // namespace
}  // namespace orvane::capture
