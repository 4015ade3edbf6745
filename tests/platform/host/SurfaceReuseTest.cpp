// Surfaces shared across processes: a frame a reader holds is never written while the writer goes
// on, surfaces come back once let go, a reader that never reads pins a bounded number, departures
// leave nothing behind, and a peer that gives back what it does not hold is cut off.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include "HostFixture.h"
#include "hostos/testing/Samples.h"
#include "hostos_internal/surface.h"
#include "hostos_internal/surface_memory.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"
#include "testsupport/RawPeer.h"

namespace hosttest {
namespace {

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;
using namespace cmio;

constexpr std::size_t kPoolBound = 8;             // per geometry, in every process
constexpr std::size_t kInFlightBound = 24;        // frames a reader has not given back
constexpr std::size_t kWidth = 64, kHeight = 48;  // the test extension's pictures

// The process's descriptors and mappings of pixel surfaces.
int surfaceDescriptors(pid_t pid) {
    // Each open descriptor is a link under /proc whose target carries the memfd's name with text
    // around it, hence find rather than a comparison. A process that is gone or not readable
    // counts as 0, because the iterator then starts at its end.
    int n = 0;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        const auto target = std::filesystem::read_symlink(entry.path(), lec);
        // A descriptor closed between the listing and read_symlink sets lec and is not counted.
        if (!lec && target.string().find("memfd:hostos-pixels") != std::string::npos) ++n;
    }
    return n;
}

int surfaceMappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    // The kernel writes one line for each mapping, so a surface mapped twice counts twice. A maps
    // file that cannot be opened gives 0.
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("memfd:hostos-pixels") != std::string::npos) ++n;
    }
    return n;
}

// Waits until the count settles at (or below) the bound; the last value seen.
int settlesAtMost(const std::function<int()>& count, int bound) {
    // Returns the last count even when the 15 seconds run out, so a failing expectation prints the
    // real number. Callers that compare for equality also catch a count that fell below the bound.
    int last = count();
    testsupport::waitUntil(
        [&] {
            last = count();
            return last <= bound;
        },
        15s);
    return last;
}

std::uint64_t surfaceOf(const cm::SampleBuffer& b) {
    return cv::detail::pixelBufferSurfaceID(cm::sampleBufferGetImageBuffer(b));
}

// The picture's number, and whether every pixel is exactly numberedPicture's for it.
std::uint64_t numberOf(const cm::SampleBuffer& b, bool* exact) {
    // The first 8 bytes hold the number and every other byte of the picture its low byte. For n =
    // 300 these are 300 & 0xff = 44, from byte 8 of row 0 through byte 255 of row 47. Bytes
    // between the picture's width and the stride are not looked at.
    cv::PixelBuffer image = cm::sampleBufferGetImageBuffer(b);
    *exact = false;
    // A failed lock returns 0 with exact left false, so callers must look at exact before they use
    // the number.
    if (cv::pixelBufferLockBaseAddress(image, cv::kPixelBufferLock_ReadOnly) != 0) return 0;
    const auto* base = static_cast<const std::uint8_t*>(cv::pixelBufferGetBaseAddress(image));
    const std::size_t stride = cv::pixelBufferGetBytesPerRow(image);
    std::uint64_t n = 0;
    std::memcpy(&n, base, sizeof n);
    bool same = true;
    for (std::size_t y = 0; y < kHeight && same; ++y) {
        for (std::size_t x = y == 0 ? sizeof n : 0; x < kWidth * 4; ++x) {
            if (base[y * stride + x] != std::uint8_t(n & 0xff)) {
                same = false;
                break;
            }
        }
    }
    cv::pixelBufferUnlockBaseAddress(image, cv::kPixelBufferLock_ReadOnly);
    *exact = same;
    return n;
}

// This process as a reader of the test camera's source stream.
class SourceReader {
  public:
    // Must run once before next. Queue and callback are set up before the start, so the first
    // frames have somewhere to go. probe_ is lent to the callback by address, so the reader must
    // stay where it is.
    void open() {
        cam_ = findCamera();
        ASSERT_NE(cam_.source, 0u);
        ASSERT_EQ(streamCopyBufferQueue(cam_.source, &CallbackProbe::proc, &probe_, &queue_), 0);
        ASSERT_TRUE(queue_);
        ASSERT_EQ(deviceStartStream(cam_.device, cam_.source), 0);
    }
    // The next frame, or none within the bound.
    cm::SampleBuffer next() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The queue is tried before each wait, so a frame that came earlier is returned at
            // once, and the wait of 100 ms at most keeps a missed callback from costing more than
            // that.
            if (auto b = cm::simpleQueueDequeue(queue_)) return b;
            probe_.wait(100ms);
        }
        return nullptr;
    }
    // Runs twice when a test calls it itself, as the destructor calls it again; the status of the
    // second stop is ignored. Emptying the queue lets go of frames that arrived but were not asked
    // for.
    void stop() {
        if (cam_.device != 0) deviceStopStream(cam_.device, cam_.source);
        while (cm::simpleQueueDequeue(queue_)) {
        }
    }
    ~SourceReader() { stop(); }

  private:
    Camera cam_;
    CallbackProbe probe_;
    cm::SimpleQueue queue_;
};

// The extension's last pool report (--report-pool).
struct PoolReport {
    // -1 means that no report has been read yet.
    int pooled = -1, elsewhere = -1;
};
PoolReport lastPool(const Process& ext) {
    PoolReport r;
    for (const std::string& line : ext.stdoutLines()) {
        // Parsed into a fresh value and kept only when both numbers were read, so a line cut short
        // after pooled leaves the previous report in r.
        PoolReport p;
        if (std::sscanf(line.c_str(), "pool pooled=%d elsewhere=%d", &p.pooled, &p.elsewhere) == 2)
            r = p;
    }
    return r;
}
// Waits until no pooled surface of the extension is used only by other processes.
bool poolSettles(const Process& ext) {
    return testsupport::waitUntil(
        [&] {
            const PoolReport r = lastPool(ext);
            // An empty pool also has elsewhere 0, so pooled must be above 0; before the first
            // report both are -1 and the wait goes on.
            return r.pooled > 0 && r.elsewhere == 0;
        },
        15s);
}

// Frames the reader keeps while it waits for a let-go surface to come back: fewer than the pool
// holds of one geometry, more than the extension's frames in flight.
constexpr std::size_t kHeldWindow = 5;

TEST_F(HostTest, AHeldFrameKeepsItsPixelsWhileTheWriterGoesOnAndItsSurfaceComesBackAfter) {
    Process& ext = startExtension({"--fps", "200", "--report-pool"});
    SourceReader reader;
    ASSERT_NO_FATAL_FAILURE(reader.open());
    cm::SampleBuffer held = reader.next();
    ASSERT_TRUE(held);
    bool exact = false;
    const std::uint64_t heldNumber = numberOf(held, &exact);
    ASSERT_TRUE(exact);
    const std::uint64_t heldSurface = surfaceOf(held);

    std::uint64_t last = heldNumber;
    // A hundred frames are many times the pool's bound of 8, which gives ample occasion for the
    // held surface to be reused by mistake.
    for (int more = 0; more < 100; ++more) {
        cm::SampleBuffer b = reader.next();
        ASSERT_TRUE(b) << "after " << more << " frames";
        const std::uint64_t n = numberOf(b, &exact);
        EXPECT_TRUE(exact) << "frame " << n;
        EXPECT_GT(n, last);
        EXPECT_NE(surfaceOf(b), heldSurface) << "frame " << n << " was written into a held surface";
        last = n;
    }
    EXPECT_EQ(numberOf(held, &exact), heldNumber);
    EXPECT_TRUE(exact) << "the held frame's pixels changed";

    // The pool hands out the surface freed last, so the one let go of comes back once the reader
    // keeps enough of the others busy: it holds its last few frames from here on.
    held.reset();
    bool reused = false;
    std::deque<cm::SampleBuffer> window;
    // At 200 frames a second, 300 frames take about 1.5 seconds, and the loop ends early once the
    // surface is seen.
    for (int more = 0; more < 300 && !reused; ++more) {
        cm::SampleBuffer b = reader.next();
        ASSERT_TRUE(b);
        const std::uint64_t n = numberOf(b, &exact);
        EXPECT_TRUE(exact) << "frame " << n;
        // Compared before the move, which leaves b empty.
        reused = surfaceOf(b) == heldSurface;
        window.push_back(std::move(b));
        // The sixth frame pushes out the oldest, so five stay held while the next is awaited.
        if (window.size() > kHeldWindow) window.pop_front();
    }
    const PoolReport pool = lastPool(ext);
    EXPECT_TRUE(reused) << "the surface let go of never came back (pooled " << pool.pooled
                        << ", used elsewhere " << pool.elsewhere << ")";
}

TEST_F(HostTest, AReaderThatAlwaysHoldsSomeFrameOfOneSurfaceKeepsGettingFrames) {
    // The same picture every tick: each frame ends its own use, though the surface never goes
    // unused.
    startExtension({"--fps", "200", "--static-frame"});
    SourceReader reader;
    ASSERT_NO_FATAL_FAILURE(reader.open());
    cm::SampleBuffer previous = reader.next();
    ASSERT_TRUE(previous);
    // 4 * 24 = 96 frames, four times what may be outstanding. If the uses were given back only
    // when the surface fell idle, the frames would stop at the bound.
    for (std::size_t i = 0; i < 4 * kInFlightBound; ++i) {
        cm::SampleBuffer b = reader.next();
        ASSERT_TRUE(b) << "no frame after " << i;
        EXPECT_EQ(surfaceOf(b), surfaceOf(previous));
        // The old frame is let go only when the new one is in hand, so some use of the surface is
        // held throughout.
        previous = std::move(b);
    }
}

TEST_F(HostTest, AReaderThatNeverReadsPinsNoMoreThanItsBoundAndTheWriterGoesOn) {
    Process& ext = startExtension({"--fps", "200", "--report-pool"});
    auto frozen = startClient({"read", "--uid", kUid, "--stall"});
    ASSERT_TRUE(frozen->waitForStdoutLine("started", 5s));
    frozen->kill(SIGSTOP);
    {
        // The scope ends this reader before the descriptors are counted, so that its own frames do
        // not add to the totals.
        SourceReader reader;
        ASSERT_NO_FATAL_FAILURE(reader.open());
        std::uint64_t last = 0;
        // 300 frames are well past the 8 + 24 = 32 surfaces that the pool and the frozen reader
        // may take up, so a writer blocked by that reader would run dry before the end.
        for (int i = 0; i < 300; ++i) {
            cm::SampleBuffer b = reader.next();
            ASSERT_TRUE(b) << "frame " << i;
            bool exact = false;
            const std::uint64_t n = numberOf(b, &exact);
            EXPECT_TRUE(exact);
            EXPECT_GT(n, last);
            last = n;
        }
    }
    for (const std::string& line : ext.stdoutLines()) {
        int pooled = 0, elsewhere = 0;
        if (std::sscanf(line.c_str(), "pool pooled=%d elsewhere=%d", &pooled, &elsewhere) == 2) {
            EXPECT_LE(pooled, int(kPoolBound)) << line;
        }
    }
    // What the writer made past its pool is freed; the frozen reader pins its bound at most.
    EXPECT_LE(settlesAtMost([&] { return surfaceDescriptors(ext.pid()); }, int(kPoolBound)),
              int(kPoolBound));
    EXPECT_LE(settlesAtMost([&] { return surfaceDescriptors(daemon_->pid()); },
                            int(kPoolBound + kInFlightBound)),
              int(kPoolBound + kInFlightBound));
    // A stopped process does not act on SIGTERM until it is continued.
    frozen->kill(SIGCONT);
}

// Who dies while holding surfaces, and what the survivors must get back.
enum class Killed { Reader, CreatorOfFramesHeld, ConsumerHoldingTheWritersBuffer, Writer };

class Departures : public HostTest, public ::testing::WithParamInterface<Killed> {};

TEST_P(Departures, SurvivorsGetTheirSurfacesBackAndNothingLeaks) {
    const pid_t self = ::getpid();
    // Surfaces left in this process by earlier tests would distort absolute numbers, so the last
    // checks compare with these.
    const int selfMappings = surfaceMappings(self), selfDescriptors = surfaceDescriptors(self);
    switch (GetParam()) {
        case Killed::Reader: {
            Process& ext = startExtension({"--fps", "200", "--report-pool"});
            auto holder = startClient({"read", "--uid", kUid, "--stall"});  // keeps 8 queued
            ASSERT_TRUE(holder->waitForStdoutLine("started", 5s));
            ASSERT_TRUE(holder->waitForOutput(
                [](const std::string& out, const std::string&) {
                    return out.find("count=8") != std::string::npos;
                },
                10s));
            holder->kill(SIGKILL);
            ASSERT_TRUE(extensionSays("stop source readers=0"));
            EXPECT_TRUE(poolSettles(ext)) << "surfaces the dead reader held stay taken";
            // The daemon keeps the pooled surfaces it was sent (the extension still has them), and
            // nothing else.
            const int pooled = lastPool(ext).pooled;
            EXPECT_LE(settlesAtMost([&] { return surfaceDescriptors(daemon_->pid()); }, pooled),
                      pooled);
            break;
        }
        case Killed::CreatorOfFramesHeld: {
            startExtension({"--fps", "200"});
            SourceReader reader;
            ASSERT_NO_FATAL_FAILURE(reader.open());
            cm::SampleBuffer held = reader.next();
            ASSERT_TRUE(held);
            bool exact = false;
            const std::uint64_t n = numberOf(held, &exact);
            extension_->kill(SIGKILL);
            ASSERT_TRUE(extension_->waitFor(5s));
            // The second reading comes after the creator has exited: shared memory lives as long
            // as someone has it mapped or open.
            EXPECT_EQ(numberOf(held, &exact), n);
            EXPECT_TRUE(exact) << "a held frame outlives its creator";
            // Both the held frame and the queued ones have to go, or the counts after the switch
            // could not return to their starting values.
            held.reset();
            reader.stop();
            break;
        }
        case Killed::ConsumerHoldingTheWritersBuffer: {
            startExtension({"--keep-consumed"});
            Camera cam = findCamera();
            CallbackProbe probe;
            cm::SimpleQueue queue;
            ASSERT_EQ(streamCopyBufferQueue(cam.sink, &CallbackProbe::proc, &probe, &queue), 0);
            ASSERT_EQ(deviceStartStream(cam.device, cam.sink), 0);
            for (std::uint64_t n = 1; n <= 3; ++n) {
                ASSERT_EQ(cm::simpleQueueEnqueue(queue, hostos::testing::numberedSample(n)), 0);
                ASSERT_TRUE(probe.wait());
            }
            ASSERT_TRUE(extensionSays("consumed seq=3 more=0 first=3"));
            EXPECT_GE(cv::detail::surfacePoolUsedElsewhere(kWidth, kHeight, kWidth * 4), 1u)
                << "the extension keeps the last one";
            extension_->kill(SIGKILL);
            ASSERT_TRUE(extension_->waitFor(5s));
            EXPECT_TRUE(testsupport::waitUntil(
                [] {
                    return cv::detail::surfacePoolUsedElsewhere(kWidth, kHeight, kWidth * 4) == 0;
                },
                15s))
                << "this writer's surfaces stay taken by a dead consumer";
            break;
        }
        case Killed::Writer: {
            Process& ext = startExtension({"--keep-consumed"});
            const int extMappings = surfaceMappings(ext.pid());
            const int extDescriptors = surfaceDescriptors(ext.pid());
            auto writer = startClient({"write", "--uid", kUid, "--frames", "3", "--hold"});
            ASSERT_TRUE(extensionSays("consumed seq=3 more=0 first=3"));
            ASSERT_TRUE(writer->waitForStdoutLine("holding count=0", 5s)) << writer->stdoutText();
            writer->kill(SIGKILL);
            ASSERT_TRUE(extensionSays("stop sink readers=0"));
            // The comparison is for equality: surfaces kept from the dead writer must go, and
            // nothing the extension had before may go with them.
            EXPECT_EQ(settlesAtMost([&] { return surfaceMappings(ext.pid()); }, extMappings),
                      extMappings);
            EXPECT_EQ(settlesAtMost([&] { return surfaceDescriptors(ext.pid()); }, extDescriptors),
                      extDescriptors);
            break;
        }
    }
    // In these two cases a creator with a pool survives, the extension for Reader and this process
    // for the other, so the daemon still has surfaces to keep. Elsewhere the creator is dead and
    // the daemon must end at 0.
    if (GetParam() != Killed::Reader && GetParam() != Killed::ConsumerHoldingTheWritersBuffer) {
        EXPECT_EQ(settlesAtMost([&] { return surfaceDescriptors(daemon_->pid()); }, 0), 0);
    }
    if (GetParam() == Killed::CreatorOfFramesHeld) {
        // This process was the one holding a dead creator's surfaces, so its own mappings and
        // descriptors must fall back to the figures taken at the start.
        cv::detail::drainSurfaceReleases();
        EXPECT_EQ(settlesAtMost([&] { return surfaceMappings(self); }, selfMappings), selfMappings);
        EXPECT_EQ(settlesAtMost([&] { return surfaceDescriptors(self); }, selfDescriptors),
                  selfDescriptors);
    }
}

INSTANTIATE_TEST_SUITE_P(Killed, Departures,
                         ::testing::Values(Killed::Reader, Killed::CreatorOfFramesHeld,
                                           Killed::ConsumerHoldingTheWritersBuffer, Killed::Writer),
                         [](const ::testing::TestParamInfo<Killed>& p) {
                             switch (p.param) {
                                 case Killed::Reader:
                                     return "Reader";
                                 case Killed::CreatorOfFramesHeld:
                                     return "CreatorOfFramesHeld";
                                 case Killed::ConsumerHoldingTheWritersBuffer:
                                     return "ConsumerHoldingTheWritersBuffer";
                                 case Killed::Writer:
                                     return "Writer";
                             }
                             return "";
                         });

// ---- Hostile surface messages ------------------------------------------------------------------

using Raw = testsupport::RawPeer;

proto::Sample tinySample(std::uint64_t surface, bool hasFd, bool received = false) {
    // 4 pixels of 4 bytes make rows of 16, and 2 rows make 32 bytes, the size that announce gives
    // the memory. hasFd and received are what the cases vary.
    proto::Sample s;
    s.surface = surface;
    s.hasFd = hasFd;
    s.received = received;
    s.width = 4;
    s.height = 2;
    s.bytesPerRow = 16;
    s.pixelFormat = cv::kPixelFormatType_32BGRA;
    return s;
}

// The size is set before the seals, as a seal against resizing would make ftruncate fail. Without
// MFD_ALLOW_SEALING no seal could be added at all. A failed ftruncate gives back an empty
// descriptor.
ipc::UniqueFd sealedMemory(std::size_t size) {
    ipc::UniqueFd fd(::memfd_create("hostos-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return {};
    ::fcntl(fd.get(), F_ADD_SEALS, hostos::kSurfaceSeals);
    return fd;
}

// Announces a surface of its own on a stream it has not opened (refused, but the surface counts).
void announce(Raw& r, std::uint64_t number) {
    ipc::Message m = proto::encode(proto::Enqueue{1, 0, tinySample(number, true)});
    m.fds.push_back(sealedMemory(32));
    r.send(m);
}

// act gets a new connection and the number of a surface that the test's own reader holds. It is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct HostileRelease {
    const char* what;
    void (*act)(Raw& raw, std::uint64_t heldSurface);
};

const HostileRelease kHostileReleases[] = {
    {"gives back a surface another process uses",
     [](Raw& r, std::uint64_t held) {
         // The use given back here belongs to the test's reader, not to this peer.
         r.send(proto::encode(proto::SurfaceUnused{held, 1}));
     }},
    {"gives back no use at all",
     [](Raw& r, std::uint64_t held) {
         r.send(proto::encode(proto::SurfaceUnused{held, 0}));
     }},
    {"gives back a surface that does not exist",
     [](Raw& r, std::uint64_t) {
         r.send(proto::encode(proto::SurfaceUnused{~0ull, 1}));
     }},
    {"releases a surface of its own it never sent",
     [](Raw& r, std::uint64_t held) { r.send(proto::encode(proto::SurfaceReleased{held})); }},
    {"releases its own surface twice",
     [](Raw& r, std::uint64_t) {
         // The announcement and the first release are in order; the second finds nothing left to
         // release.
         announce(r, 5);
         r.send(proto::encode(proto::SurfaceReleased{5}));
         r.send(proto::encode(proto::SurfaceReleased{5}));
     }},
    {"announces one number twice",
     [](Raw& r, std::uint64_t) {
         announce(r, 6);
         announce(r, 6);
     }},
    {"passes on a surface it was never given",
     [](Raw& r, std::uint64_t held) {
         // received without a descriptor claims that the surface came to this peer earlier, though
         // it got none.
         r.send(proto::encode(proto::Enqueue{1, 0, tinySample(held, false, true)}));
     }},
};

TEST_F(HostTest, APeerGivingBackWhatItDoesNotHoldIsCutOffAndChangesNoCount) {
    startExtension({"--fps", "200"});
    SourceReader reader;
    ASSERT_NO_FATAL_FAILURE(reader.open());
    cm::SampleBuffer held = reader.next();
    ASSERT_TRUE(held);
    bool exact = false;
    const std::uint64_t heldNumber = numberOf(held, &exact);
    const std::uint64_t heldSurface = surfaceOf(held);
    for (const HostileRelease& h : kHostileReleases) {
        // One connection for each case, as the daemon is expected to close it every time.
        Raw raw(daemon_->socketPath());
        h.act(raw, heldSurface);
        EXPECT_TRUE(raw.closedByDaemon()) << h.what;
        // This reader's use of its held surface still counts: the writer does not take it back.
        for (int i = 0; i < 20; ++i) {
            // A surface wrongly counted as free would be handed out soon, as the pool prefers the
            // one freed last, so 20 frames leave time to see it.
            cm::SampleBuffer b = reader.next();
            ASSERT_TRUE(b) << "after a peer that " << h.what;
            EXPECT_NE(surfaceOf(b), heldSurface) << "after a peer that " << h.what;
        }
    }
    EXPECT_EQ(numberOf(held, &exact), heldNumber);
    EXPECT_TRUE(exact);
}

}  // namespace
}  // namespace hosttest
