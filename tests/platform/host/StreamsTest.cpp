// Sink and source streams through the daemon: the writer's queue and its removal callback, the
// readers' bounded queues, surfaces sent once, and what a departing client leaves behind.
#include <signal.h>

#include <set>
#include <sstream>

#include "HostFixture.h"
#include "hostos/testing/HostFaults.h"
#include "hostos/testing/Samples.h"

namespace hosttest {
namespace {

using namespace cmio;

// The numbers that a reader printed ("frame first=N ...").
std::vector<std::uint64_t> frameNumbers(const Process& reader) {
    std::vector<std::uint64_t> out;
    for (const std::string& line : reader.stdoutLines()) {
        unsigned long long n;
        // sscanf returns 1 only when the literal prefix matched and a number followed, so lines
        // such as "started" are skipped and n is never read unset.
        if (std::sscanf(line.c_str(), "frame first=%llu", &n) == 1) out.push_back(n);
    }
    return out;
}

// The test process acting as the writer. openWriter hands out the address of probe as the
// callback's context, so a Writer must not be copied or moved once opened; queue is declared last
// and so is let go before probe.
struct Writer {
    Camera cam;
    CallbackProbe probe;
    cm::SimpleQueue queue;
};

// Ends with the sink stream running and the callback in place. The callback goes in before the
// start, so no removal can be missed. A failed ASSERT only returns from this function, which is
// why callers wrap it in ASSERT_NO_FATAL_FAILURE.
void openWriter(Writer& w) {
    w.cam = findCamera();
    ASSERT_NE(w.cam.sink, 0u);
    ASSERT_EQ(streamCopyBufferQueue(w.cam.sink, &CallbackProbe::proc, &w.probe, &w.queue), 0);
    ASSERT_TRUE(w.queue);
    ASSERT_EQ(deviceStartStream(w.cam.device, w.cam.sink), 0);
}

TEST_F(HostTest, EnqueuedBufferIsConsumedAndItsRemovalFiresTheCallback) {
    startExtension();
    Writer w;
    ASSERT_NO_FATAL_FAILURE(openWriter(w));
    // Frame numbers start at 41 so that they differ from the stream's own sequence: frame 41 must
    // be reported as seq 1 and frame 42 as seq 2. Waiting for each removal before the next enqueue
    // is what makes the count 0 and more=0 both times.
    for (std::uint64_t n : {41u, 42u}) {
        ASSERT_EQ(cm::simpleQueueEnqueue(w.queue, hostos::testing::numberedSample(n)), 0);
        ASSERT_TRUE(w.probe.wait()) << "no removal for frame " << n;
        EXPECT_EQ(cm::simpleQueueGetCount(w.queue), 0);
        EXPECT_TRUE(extensionSays("consumed seq=" + std::to_string(n - 40) +
                                  " more=0 first=" + std::to_string(n)));
    }
    EXPECT_FALSE(w.probe.onTestThread) << "the callback runs on a platform thread";
    EXPECT_EQ(w.probe.calls, 2);
    EXPECT_EQ(deviceStopStream(w.cam.device, w.cam.sink), 0);
    EXPECT_TRUE(extensionSays("stop sink readers=0"));
}

TEST_F(HostTest, BuffersStayCountedUntilTakenAndReportWhetherMoreWait) {
    // With this switch the extension takes nothing until SIGUSR1, which lets the test look at a
    // queue holding two buffers. One signal must then empty it.
    Process& ext = startExtension({"--consume-on-signal"});
    Writer w;
    ASSERT_NO_FATAL_FAILURE(openWriter(w));
    ASSERT_EQ(cm::simpleQueueEnqueue(w.queue, hostos::testing::numberedSample(1)), 0);
    ASSERT_EQ(cm::simpleQueueEnqueue(w.queue, hostos::testing::numberedSample(2)), 0);
    EXPECT_EQ(cm::simpleQueueGetCount(w.queue), 2);
    EXPECT_EQ(w.probe.calls, 0);
    ext.kill(SIGUSR1);
    EXPECT_TRUE(extensionSays("consumed seq=1 more=1 first=1"));
    EXPECT_TRUE(extensionSays("consumed seq=2 more=0 first=2"));
    ASSERT_TRUE(w.probe.wait());
    ASSERT_TRUE(w.probe.wait());
    EXPECT_EQ(cm::simpleQueueGetCount(w.queue), 0);
}

TEST_F(HostTest, WriterDrainsWhatWasNeverTakenAndRemovedCallbackStaysQuiet) {
    Process& ext = startExtension({"--consume-on-signal"});
    Writer w;
    ASSERT_NO_FATAL_FAILURE(openWriter(w));
    ASSERT_EQ(cm::simpleQueueEnqueue(w.queue, hostos::testing::numberedSample(1)), 0);
    ASSERT_EQ(cm::simpleQueueEnqueue(w.queue, hostos::testing::numberedSample(2)), 0);
    // As the bridge's writer does on its way out: stop, remove the callback, drain.
    EXPECT_EQ(deviceStopStream(w.cam.device, w.cam.sink), 0);
    cm::SimpleQueue again;
    // Asking again with a null procedure takes the callback away and hands back the same queue, so
    // the drain below through w.queue empties the queue the stream uses.
    EXPECT_EQ(streamCopyBufferQueue(w.cam.sink, nullptr, nullptr, &again), 0);
    EXPECT_EQ(again, w.queue) << "one queue per stream and process";
    int drained = 0;
    while (cm::SampleBuffer b = cm::simpleQueueDequeue(w.queue)) ++drained;
    EXPECT_EQ(drained, 2);
    EXPECT_EQ(cm::simpleQueueGetCount(w.queue), 0);
    // The signal comes once the queue is empty. Neither the drain by the writer itself nor this
    // late request to consume may reach the removed callback.
    ext.kill(SIGUSR1);
    EXPECT_EQ(w.probe.calls, 0);
}

// Every call a writer makes, made to fail by one switch.
struct Refusal {
    const char* what;
    std::vector<std::string> args;
    // The first call that must fail. The calls before it have to succeed, in the order listed
    // here, and the test stops at the failing one.
    enum { CopyQueue, Start, Enqueue } fails;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.what;
}

class Refusals : public HostTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, FailWithANonZeroStatus) {
    startExtension(GetParam().args);
    Camera cam = findCamera();
    ASSERT_NE(cam.sink, 0u);
    cm::SimpleQueue queue;
    OSStatus copied = streamCopyBufferQueue(cam.sink, nullptr, nullptr, &queue);
    if (GetParam().fails == Refusal::CopyQueue) {
        EXPECT_NE(copied, 0);
        return;
    }
    ASSERT_EQ(copied, 0);
    OSStatus started = deviceStartStream(cam.device, cam.sink);
    if (GetParam().fails == Refusal::Start) {
        EXPECT_NE(started, 0);
        EXPECT_NE(deviceStopStream(cam.device, cam.sink), 0) << "nothing to stop";
        return;
    }
    ASSERT_EQ(started, 0);
    // The stream runs, yet the enqueue is refused; a refused buffer must not stay counted, or the
    // queue would look occupied with nothing to take.
    EXPECT_NE(cm::simpleQueueEnqueue(queue, hostos::testing::numberedSample(1)), 0);
    EXPECT_EQ(cm::simpleQueueGetCount(queue), 0);
}

// The what text becomes the last part of each test's name, so it must be unique in the list and
// made of letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(
    Switches, Refusals,
    ::testing::Values(Refusal{"authorization", {"--refuse-authorization"}, Refusal::Start},
                      Refusal{"start", {"--refuse-start"}, Refusal::Start},
                      Refusal{"queue", {"--fail-buffer-queue"}, Refusal::CopyQueue},

                      Refusal{"enqueue", {"--fail-enqueue"}, Refusal::Enqueue}),
    [](const auto& p) { return std::string(p.param.what); });

// The test hook for a buffer-queue request that succeeds without a queue touches the sink only.
TEST_F(HostTest, BufferQueueRequestCanSucceedWithoutAQueue) {
    startExtension({"--no-buffer-queue"});
    Camera cam = findCamera();
    ASSERT_NE(cam.sink, 0u);
    cm::SimpleQueue queue;
    // Status 0 does not promise a queue: a caller has to test the queue as well.
    EXPECT_EQ(streamCopyBufferQueue(cam.sink, nullptr, nullptr, &queue), 0);
    EXPECT_FALSE(queue);
    EXPECT_EQ(streamCopyBufferQueue(cam.source, nullptr, nullptr, &queue), 0);
    EXPECT_TRUE(queue);
}

TEST_F(HostTest, SpuriousRemovalLeavesTheNextSendFacingAFullQueue) {
    // Frame 1 is never taken, yet a removal is reported for it, so the client prints ack 1. Frame
    // 2 then meets the frame still queued: the client prints busy 2 and leaves with status 3.
    startExtension({"--spurious-removed", "--never-consume"});
    auto writer = startClient({"write", "--uid", kUid, "--frames", "2"});
    auto status = writer->waitFor(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(3)) << writer->stdoutText();
    EXPECT_EQ(writer->stdoutLines(), (std::vector<std::string>{"started", "ack 1", "busy 2"}));
}

TEST_F(HostTest, EveryStartedReaderGetsEveryFrameInOrder) {
    startExtension({"--fps", "200"});
    std::vector<std::unique_ptr<Process>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(startClient({"read", "--uid", kUid, "--frames", "20"}));
    for (auto& r : readers) {
        auto status = r->waitFor(15s);
        ASSERT_TRUE(status && status->exitedWith(0)) << r->stdoutText() << r->stderrText();
        auto numbers = frameNumbers(*r);
        ASSERT_EQ(numbers.size(), 20u);
        // Strictly rising numbers rule out both a repeated frame and two frames swapped.
        for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]);
    }
    EXPECT_TRUE(extensionSays("stop source readers=0"));
}

TEST_F(HostTest, SlowReadersLoseTheirOldestFramesWithoutSlowingOthers) {
    startExtension({"--fps", "200"});
    auto stalled = startClient({"read", "--uid", kUid, "--stall"});  // never takes a frame
    auto frozen = startClient({"read", "--uid", kUid, "--stall"});  // does not even read its socket
    ASSERT_TRUE(stalled->waitForStdoutLine("started", 5s));
    ASSERT_TRUE(frozen->waitForStdoutLine("started", 5s));
    // Stopped only after it printed started, so it is already a running reader when it no longer
    // reads its socket.
    frozen->kill(SIGSTOP);
    auto reader = startClient({"read", "--uid", kUid, "--frames", "60"});
    auto status = reader->waitFor(20s);
    ASSERT_TRUE(status && status->exitedWith(0)) << reader->stdoutText();
    // The stalled reader's queue stays at its bound although far more frames came.
    auto pastBound = [](const std::string& out, const std::string&) {
        // Reads the latest report only. More than 20 callbacks with at most 8 frames queued, say
        // count=8 callbacks=21, shows that older frames made room for newer ones.
        int count = 0, callbacks = 0;
        auto at = out.rfind("count=");
        return at != std::string::npos &&
               std::sscanf(out.c_str() + at, "count=%d callbacks=%d", &count, &callbacks) == 2 &&
               callbacks > 20;
    };
    ASSERT_TRUE(stalled->waitForOutput(pastBound, 10s)) << stalled->stdoutText();
    for (const std::string& line : stalled->stdoutLines()) {
        int count = 0;
        if (std::sscanf(line.c_str(), "count=%d", &count) == 1) {
            EXPECT_LE(count, 8) << line;
        }
    }
    frozen->kill(SIGCONT);
}

TEST_F(HostTest, ASurfaceReachesEachProcessOnce) {
    // The same picture 30 times crosses once; 30 pictures cross at most once each (fewer when the
    // writer's pool reuses surfaces the reader let go of).
    for (bool same : {true, false}) {
        // Each round runs an extension of its own; the reset at the end of the loop lets go of it
        // before the next one starts.
        startExtension(same ? std::vector<std::string>{"--static-frame", "--fps", "200"}
                            : std::vector<std::string>{"--fps", "200"});
        auto reader = startClient({"read", "--uid", kUid, "--frames", "30"});
        ASSERT_TRUE(reader->waitFor(15s));
        auto lines = reader->stdoutLines();
        ASSERT_FALSE(lines.empty());
        int frames = 0, surfaces = 0;
        ASSERT_EQ(
            std::sscanf(lines.back().c_str(), "done frames=%d surfaces=%d", &frames, &surfaces), 2);
        EXPECT_EQ(frames, 30);
        if (same) {
            EXPECT_EQ(surfaces, 1);
        } else {
            EXPECT_GE(surfaces, 1);
            EXPECT_LE(surfaces, 30);
        }
        extension_.reset();
    }
}

TEST_F(HostTest, ADepartedReaderIsStoppedAndDisconnected) {
    startExtension();
    auto reader = startClient({"read", "--uid", kUid, "--frames", "100000"});
    ASSERT_TRUE(reader->waitForStdoutLine("started", 5s));
    EXPECT_TRUE(extensionSays("connect pid=" + std::to_string(reader->pid()) + " signing=none"))
        << "the client record carries the kernel's pid";
    EXPECT_TRUE(extensionSays("start source readers=1"));
    // SIGKILL leaves the client no chance to stop its stream or say goodbye, so both reports below
    // must follow from its connection closing.
    reader->kill(SIGKILL);
    EXPECT_TRUE(extensionSays("stop source readers=0"));
    EXPECT_TRUE(extensionSays("disconnect pid=" + std::to_string(reader->pid())));
}

TEST_F(HostTest, AWriterKilledMidEnqueueLeavesNothingBehind) {
    startExtension({"--never-consume"});
    // With --no-wait the client queues all three without waiting for removals, and --hold keeps it
    // alive afterwards, so it dies with count=3.
    auto writer = startClient({"write", "--uid", kUid, "--frames", "3", "--no-wait", "--hold"});
    ASSERT_TRUE(writer->waitForStdoutLine("holding count=3", 5s)) << writer->stdoutText();
    writer->kill(SIGKILL);
    EXPECT_TRUE(extensionSays("stop sink readers=0"));
    EXPECT_TRUE(extensionSays("disconnect pid=" + std::to_string(writer->pid())));
    EXPECT_TRUE(daemon_->waitForLog("dropped 3 queued buffer(s)", 30s));
    // The next writer starts from an empty queue.
    auto next = startClient({"write", "--uid", kUid, "--frames", "1", "--no-wait"});
    auto status = next->waitFor(10s);
    EXPECT_TRUE(status && status->exitedWith(0)) << next->stdoutText();
}

TEST_F(HostTest, AnExtensionKilledWhileTheWriterWaitsFailsItsCallsWithoutHanging) {
    startExtension({"--never-consume"});
    Writer w;
    ASSERT_NO_FATAL_FAILURE(openWriter(w));
    ASSERT_EQ(cm::simpleQueueEnqueue(w.queue, hostos::testing::numberedSample(1)), 0);
    extension_->kill(SIGKILL);
    // Two waits: the extension must be gone, and then this process must see the camera gone. Only
    // after that are the calls below sure to meet a dead stream.
    ASSERT_TRUE(extension_->waitFor(5s));
    ASSERT_TRUE(testsupport::waitUntil([] { return findCamera().device == 0; }, 5s));
    EXPECT_EQ(w.probe.calls, 0) << "nothing took the frame";
    EXPECT_EQ(cm::simpleQueueGetCount(w.queue), 1) << "it stays in the writer's queue";
    EXPECT_NE(cm::simpleQueueEnqueue(w.queue, hostos::testing::numberedSample(2)), 0);
    EXPECT_NE(deviceStopStream(w.cam.device, w.cam.sink), 0);
    std::string uid;
    EXPECT_EQ(readString(w.cam.device, kCMIODevicePropertyDeviceUID, &uid),
              kCMIOHardwareBadObjectError);
    cm::SimpleQueue q;
    EXPECT_NE(streamCopyBufferQueue(w.cam.sink, nullptr, nullptr, &q), 0);
}

}  // namespace
}  // namespace hosttest
