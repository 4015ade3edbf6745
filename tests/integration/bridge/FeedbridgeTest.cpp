// feedbridge as a real process against a private daemon and a test camera extension: command line,
// discovery, the stream's start, acknowledgements, errors and what the camera received.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/FrameStream.h"
#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using testsupport::Env;
using testsupport::Process;

const std::string Camera(orvane::CameraIdentifier);
const std::string Ready = R"({"ready":true})";
const std::string BothTrue = R"({"installed":true,"writable":true})";
const std::string NoSink = R"({"installed":true,"writable":false})";
const std::string NoCamera = R"({"installed":false,"writable":false})";
std::string ack(std::uint64_t sequence) {
    return "{\"ack\":" + std::to_string(sequence) + "}";
}
std::string error(const std::string& code) {
    return "{\"error\":\"" + code + "\"}";
}

// One frame whose pixels depend on the sequence and the position.
std::string frame(std::uint64_t sequence) {
    const auto header = orvane::encodeHeader(sequence);
    std::string bytes(header.begin(), header.end());
    bytes.resize(header.size() + orvane::kFrameBytes);
    for (std::size_t i = 0; i < orvane::kFrameBytes; ++i) {
        bytes[header.size() + i] = static_cast<char>(i / 5120 + i * 13 + sequence);
    }
    return bytes;
}

std::string frames(std::initializer_list<std::uint64_t> sequences) {
    std::string all;
    for (std::uint64_t s : sequences) all += frame(s);
    return all;
}

std::string badVersion() {
    std::string f = frame(1);
    f[4] = 2;
    return f;
}

// How one feedbridge run ended.
struct BridgeRun {
    testsupport::ExitStatus status;
    Lines lines;
    std::string stdoutText;
    std::string stderrText;
    pid_t pid = 0;
};

BridgeRun runFeedbridge(const Env& env, std::vector<std::string> args, std::string input = {}) {
    testsupport::ProcessOptions options;
    options.args = std::move(args);
    options.env = env;
    options.stdinBytes = std::move(input);
    Process bridge(testsupport::binPath("feedbridge"), std::move(options));
    const auto status = bridge.waitFor(30s);
    if (!status) ADD_FAILURE() << "feedbridge did not end";
    return {status.value_or(testsupport::ExitStatus{}), bridge.stdoutLines(), bridge.stdoutText(),
            bridge.stderrText(), bridge.pid()};
}

// A private daemon with a test camera extension published on it (or none).
class World {
  public:
    // extension: the program and its arguments; empty for a daemon without cameras.
    explicit World(std::vector<std::string> extensionArgs = {}, std::string program = {}) {
        if (extensionArgs.empty()) return;
        extension_ = std::make_unique<Process>(
            program.empty() ? testsupport::binPath("hostos-test-extension") : program,
            extensionArgs, daemon_.env());
        if (!extension_->waitForStdoutLine("ready", 10s)) {
            ADD_FAILURE() << "extension not ready: " << extension_->stderrText();
        }
    }
    Env env(Env extra = {}) const {
        Env all = daemon_.env();
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    std::string daemonLog() const { return daemon_.log(); }
    // Waits until the daemon's log holds `text`: it comes through a pipe of its own, so it may lag
    // behind what the daemon already told other processes.
    bool daemonLogs(const std::string& text) { return daemon_.waitForLog(text, 30s); }
    Lines extensionLines() const { return extension_ ? extension_->stdoutLines() : Lines{}; }
    // Kills the daemon and waits until it is gone.
    void killDaemon() {
        daemon_.process().kill(SIGKILL);
        daemon_.process().waitFor(10s);
    }
    // Waits until the extension printed `line` (it reports after the daemon told it).
    bool extensionSays(const std::string& line) {
        return extension_ && extension_->waitForStdoutLine(line, 10s);
    }

  private:
    testsupport::PrivateDaemon daemon_;
    std::unique_ptr<Process> extension_;
};

// A runtime directory where no daemon runs.
class NoDaemon {
  public:
    NoDaemon() {
        char pattern[] = "/tmp/feedbridge-nodaemon-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~NoDaemon() { std::filesystem::remove_all(dir_); }
    Env env() const { return {{"HOSTOS_RUNTIME_DIR", dir_}}; }

  private:
    std::string dir_;
};

void expectQuietEnd(const BridgeRun& run, int status) {
    EXPECT_TRUE(run.status.exitedWith(status))
        << "signaled=" << run.status.signaled << " code=" << run.status.code
        << " signal=" << run.status.signal;
    EXPECT_EQ(run.stderrText, "");
}

// ---- Command line ------------------------------------------------------------------------------

// A wrong command line prints nothing and ends with 64 before discovery: with no daemon, a
// discovery would have printed an error line.
TEST(FeedbridgeCommandLine, WrongArgumentsPrintNothing) {
    NoDaemon none;
    const std::vector<std::vector<std::string>> wrong = {
        {}, {"Status"}, {"STREAM"}, {"status", "extra"}, {"stream", "stream"}, {""}, {"status "}};
    for (const auto& args : wrong) {
        SCOPED_TRACE(testing::PrintToString(args));
        const BridgeRun run = runFeedbridge(none.env(), args);
        expectQuietEnd(run, 64);
        EXPECT_EQ(run.stdoutText, "");
    }
}

TEST(FeedbridgeCommandLine, NoDaemonIsAnIoErrorInBothModes) {
    NoDaemon none;
    for (const char* mode : {"status", "stream"}) {
        SCOPED_TRACE(mode);
        const BridgeRun run = runFeedbridge(none.env(), {mode}, frame(1));
        expectQuietEnd(run, 1);
        EXPECT_EQ(run.stdoutText, error("CAMERA_IO_ERROR") + "\n");
    }
}

// ---- Discovery -------------------------------------------------------------------------------

struct DiscoveryCase {
    std::string name;
    std::vector<std::string> extension;  // empty: no camera extension at all
    Lines status;                        // what `feedbridge status` prints
    int statusExit;
    Lines stream;  // what `feedbridge stream` prints with empty input
    int streamExit;
};
void PrintTo(const DiscoveryCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<DiscoveryCase> discoveryCases = {
    {"NoCameraDevice", {}, {NoCamera}, 0, {error("CAMERA_NOT_INSTALLED")}, 1},
    {"OtherDeviceOnly",
     {"--uid", Camera + ".other"},
     {NoCamera},
     0,
     {error("CAMERA_NOT_INSTALLED")},
     1},
    {"UidDiffersInCase",
     {"--uid", "COM.ORVANE.CAMERA"},
     {NoCamera},
     0,
     {error("CAMERA_NOT_INSTALLED")},
     1},
    {"CameraWithoutSink",
     {"--uid", Camera, "--no-sink"},
     {NoSink},
     0,
     {error("CAMERA_NOT_INSTALLED")},
     1},
    // Source stream (direction 1) listed before the sink (direction 0).
    {"WorkingCamera", {"--uid", Camera}, {BothTrue}, 0, {Ready}, 0},
    {"SinkListedFirst", {"--uid", Camera, "--sink-first"}, {BothTrue}, 0, {Ready}, 0},
    {"CameraAfterOtherDevices",
     {"--uid", "x.one", "--uid", "x.two", "--uid", Camera},
     {BothTrue},
     0,
     {Ready},
     0},
    // The first device with the identifier counts, even though the second has a sink.
    {"TwoCamerasFirstWithoutSink",
     {"--uid", Camera, "--uid", Camera, "--no-sink-device", "1"},
     {NoSink},
     0,
     {error("CAMERA_NOT_INSTALLED")},
     1},
    {"UnreadableUidBeforeCamera",
     {"--bad-uid-device-first", "--uid", Camera},
     {BothTrue},
     0,
     {Ready},
     0},
    {"UnreadableDirection",
     {"--uid", Camera, "--bad-direction-stream"},
     {error("CAMERA_IO_ERROR")},
     1,
     {error("CAMERA_IO_ERROR")},
     1},
    {"UnreadableStreamList",
     {"--uid", Camera, "--fail-device-property", "stm#"},
     {error("CAMERA_IO_ERROR")},
     1,
     {error("CAMERA_IO_ERROR")},
     1},
    // Only the camera's own identifier is looked at: a later failing device is never read.
    {"UnreadableStreamListOfOtherDevice",
     {"--uid", "x.one", "--fail-device-property", "stm#"},
     {NoCamera},
     0,
     {error("CAMERA_NOT_INSTALLED")},
     1},
};

class FeedbridgeDiscovery : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(FeedbridgeDiscovery, StatusAndStreamReportWhatWasFound) {
    const DiscoveryCase& c = GetParam();
    World world(c.extension);
    const BridgeRun status = runFeedbridge(world.env(), {"status"});
    expectQuietEnd(status, c.statusExit);
    EXPECT_EQ(status.lines, c.status);
    EXPECT_EQ(status.stdoutText.back(), '\n');

    const BridgeRun stream = runFeedbridge(world.env(), {"stream"});
    expectQuietEnd(stream, c.streamExit);
    EXPECT_EQ(stream.lines, c.stream);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedbridgeDiscovery, testing::ValuesIn(discoveryCases),
                         [](const auto& param) { return param.param.name; });

// ---- Streaming -------------------------------------------------------------------------------

struct StreamCase {
    std::string name;
    std::vector<std::string> extension;  // switches beside --uid
    // Made when the case runs: a whole suite's frames built at start-up outlast test discovery
    // under the thread sanitizer.
    std::function<std::string()> input;
    Lines lines;
    int exit;
    int consumed;  // buffers the camera reported taking
};
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<StreamCase> streamCases() {
    return {
        {"EmptyInput", {}, [] { return std::string(); }, {Ready}, 0, 0},
        {"RepeatedSequences",
         {},
         [] {
             return frames({7, 7, 9});
         },
         {Ready, ack(7), ack(7), ack(9)},
         0,
         3},
        {"LargestSequence",
         {},
         [] { return frame(~0ULL); },
         {Ready, ack(18'446'744'073'709'551'615ULL)},
         0,
         1},
        {"TenBytesAfterFrame",
         {},
         [] { return frame(5) + std::string(10, 'O'); },
         {Ready, ack(5), error("INVALID_FRAME_HEADER")},
         1,
         1},
        {"InvalidFirstHeader",
         {},
         [] { return badVersion(); },
         {Ready, error("INVALID_FRAME_HEADER")},
         1,
         0},
        {"TruncatedAfterGoodFrames",
         {},
         [] {
             return frames({1, 2}) + frame(3).substr(0, 32 + 1000);
         },
         {Ready, ack(1), ack(2), error("TRUNCATED_FRAME")},
         1,
         2},
        {"StartRefused",
         {"--refuse-start"},
         [] { return frame(1); },
         {error("CAMERA_IO_ERROR")},
         1,
         0},
        {"WriterRefused",
         {"--refuse-authorization"},
         [] { return frame(1); },
         {error("CAMERA_IO_ERROR")},
         1,
         0},
        {"BufferQueueFails",
         {"--fail-buffer-queue"},
         [] { return frame(1); },
         {error("CAMERA_IO_ERROR")},
         1,
         0},
        // The request succeeds but gives no queue: the stream is never started.
        {"NoBufferQueue",
         {"--no-buffer-queue"},
         [] { return frame(1); },
         {error("CAMERA_QUEUE_MISSING")},
         1,
         0},
        {"EnqueueFails",
         {"--fail-enqueue"},
         [] { return frame(1); },
         {Ready, error("CAMERA_IO_ERROR")},
         1,
         0},
        {"NeverConsumed",
         {"--never-consume"},
         [] {
             return frames({1, 2});
         },
         {Ready, error("CAMERA_CONSUMER_TIMEOUT")},
         1,
         0},
        // A removal reported without a buffer taken lets the first send return; the second
        // finds the first frame still queued.
        {"QueueStillHoldsFrame",
         {"--never-consume", "--spurious-removed"},
         [] {
             return frames({4, 5});
         },
         {Ready, ack(4), error("CAMERA_QUEUE_BUSY")},
         1,
         0},
    };
}

class FeedbridgeStream : public testing::TestWithParam<StreamCase> {};

TEST_P(FeedbridgeStream, LinesExitAndConsumption) {
    const StreamCase& c = GetParam();
    std::vector<std::string> args = {"--uid", Camera};
    args.insert(args.end(), c.extension.begin(), c.extension.end());
    World world(args);
    const BridgeRun run = runFeedbridge(world.env(), {"stream"}, c.input());
    expectQuietEnd(run, c.exit);
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_EQ(run.stdoutText.back(), '\n');

    // The camera hears of the writer's departure after everything it consumed.
    ASSERT_TRUE(world.extensionSays("disconnect pid=" + std::to_string(run.pid)));
    int consumed = 0;
    for (const std::string& line : world.extensionLines()) {
        consumed += line.rfind("consumed ", 0) == 0;
    }
    EXPECT_EQ(consumed, c.consumed);

    // The writer itself stopped what it started and took back what the camera never took: the
    // daemon had nothing left to undo when it went. Its departure from the camera is the last line
    // the daemon logs about it.
    const std::string who = "pid " + std::to_string(run.pid);
    ASSERT_TRUE(world.daemonLogs(who + " disconnected from ")) << world.daemonLog();
    const std::string log = world.daemonLog();
    const bool started = std::find(run.lines.begin(), run.lines.end(), Ready) != run.lines.end();
    EXPECT_EQ(log.find(who + " stopped stream") != std::string::npos, started) << log;
    EXPECT_EQ(log.find("for departed " + who), std::string::npos) << log;
    EXPECT_EQ(log.find("queued buffer(s) of departed " + who), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedbridgeStream, testing::ValuesIn(streamCases()),
                         [](const auto& param) { return param.param.name; });

// A daemon that dies under a streaming feedbridge takes the camera with it: the next frame ends the
// stream with the camera's error line, at once, not after waiting for a consumer that cannot come.
TEST(FeedbridgeStreamDaemonGone, NextFrameIsACameraError) {
    World world({"--uid", Camera});
    testsupport::ProcessOptions options;
    options.args = {"stream"};
    options.env = world.env();
    options.stdinPipe = true;
    Process bridge(testsupport::binPath("feedbridge"), std::move(options));
    ASSERT_TRUE(bridge.waitForStdoutLine(Ready, 10s));
    ASSERT_TRUE(bridge.writeStdin(frame(1)));
    ASSERT_TRUE(bridge.waitForStdoutLine(ack(1), 10s));
    world.killDaemon();
    ASSERT_TRUE(bridge.writeStdin(frame(2)));
    bridge.closeStdin();
    const auto status = bridge.waitFor(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
    EXPECT_EQ(bridge.stdoutLines(), (Lines{Ready, ack(1), error("CAMERA_IO_ERROR")}));
    EXPECT_EQ(bridge.stderrText(), "");
}

// ---- Pixels ----------------------------------------------------------------------------------

std::uint64_t fnv(const std::string& bytes) {
    std::uint64_t digest = 14695981039346656037ULL;
    for (char c : bytes) digest = (digest ^ static_cast<std::uint8_t>(c)) * 1099511628211ULL;
    return digest;
}

// Rows reach the camera intact whatever the pixel buffer's stride: each row is read into the
// buffer at its own bytes per row.
TEST(FeedbridgePixels, RowsSurvivePaddedStrides) {
    World world({Camera}, ROW_SINK);
    for (int padding : {0, 64, 4}) {
        SCOPED_TRACE("padding " + std::to_string(padding));
        const std::string input = frames({21, 22});
        const BridgeRun run = runFeedbridge(
            world.env({{"HOSTOS_PIXEL_ROW_PADDING", std::to_string(padding)}}), {"stream"}, input);
        expectQuietEnd(run, 0);
        EXPECT_EQ(run.lines, (Lines{Ready, ack(21), ack(22)}));
        for (std::uint64_t seq : {21, 22}) {
            const std::string pixels = frame(seq).substr(32);
            const std::string line =
                "frame width=1280 height=720 stride=" + std::to_string(5120 + padding) +
                " digest=" + std::to_string(fnv(pixels));
            EXPECT_TRUE(world.extensionSays(line))
                << testing::PrintToString(world.extensionLines());
        }
    }
}

}  // namespace
