// A writer's sink ring against hostile writers, on real processes: a writer speaking the protocol
// by hand gets a ring, then scribbles on its own page or storms the camera's eventfd. It can
// neither write the camera's page nor hurt anything but its own stream: the daemon and the camera
// go on, a reader of the camera keeps its frames, and the next writer is served through a ring of
// its own.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "HostFixture.h"
#include "hostos/testing/Samples.h"
#include "hostos_internal/surface_memory.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/SinkRing.h"
#include "hostos_ipc/Socket.h"
#include "testsupport/RawPeer.h"

namespace hosttest {
namespace {

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;
namespace ring = hostos::ipc::ring;

// A writer that speaks the protocol by hand and holds its ring's pages.
class RogueWriter : public testsupport::RawPeer {
  public:
    using RawPeer::RawPeer;
    // The reply of type T to `request`, keeping a ring that comes before it.
    template <class T>
    std::optional<T> await(std::uint32_t request) {
        ipc::Message m;
        while (receive(m)) {
            if (auto opened = proto::decode<proto::RingOpened>(m)) {
                page_ = hostos::UniqueMapping::map(m.fds[0].get(), ring::kPageSize,
                                                   PROT_READ | PROT_WRITE);
                cameraFd_ = std::move(m.fds[1]);
                signal_ = std::move(m.fds[2]);
                continue;
            }
            if (auto r = proto::decode<T>(m); r && r->request == request) return r;
        }
        return std::nullopt;
    }
    // Opens and starts the sink, then binds one surface of its own to slot 0.
    bool becomeWriter(const Camera& cam) {
        send(proto::encode(proto::QueueOpen{1, cam.sink}));
        if (!await<proto::QueueInfo>(1)) return false;
        send(proto::encode(proto::StreamStart{2, cam.device, cam.sink}));
        auto started = await<proto::Status>(2);
        if (!started || started->status != 0 || !page_) return false;
        proto::Sample s;
        s.surface = 1;
        s.hasFd = true;
        s.width = 4;
        s.height = 2;
        s.bytesPerRow = 16;
        s.pixelFormat = cv::kPixelFormatType_32BGRA;
        ipc::Message bind = proto::encode(proto::RingBind{3, cam.sink, 0, s});
        ipc::UniqueFd memory(::memfd_create("hostos-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (::ftruncate(memory.get(), 32) != 0) return false;
        ::fcntl(memory.get(), F_ADD_SEALS, hostos::kSurfaceSeals);
        bind.fds.push_back(std::move(memory));
        send(bind);
        auto bound = await<proto::RingBound>(3);
        return bound && bound->status == 0;
    }
    ring::WriterPage& page() { return *static_cast<ring::WriterPage*>(page_.address()); }
    int cameraPage() const { return cameraFd_.get(); }
    void signal() {
        const std::uint64_t one = 1;
        (void)!::write(signal_.get(), &one, sizeof one);
    }

  private:
    hostos::UniqueMapping page_;
    ipc::UniqueFd cameraFd_, signal_;
};

// An entry as a writer would write it, naming `slot`.
void enqueue(RogueWriter& w, std::uint64_t index, std::uint32_t slot) {
    ring::Entry& e = w.page().entries[index % ring::kEntries];
    e.slot.store(slot);
    e.sequence.store(index + 1);
    if (slot < ring::kSlots) w.page().enqueued[slot].fetch_add(1);
    w.page().head.store(index + 1);
    w.signal();
}

struct Scribble {
    const char* what;
    void (*act)(RogueWriter& w);
    const char* cameraSays;  // how the camera's consume of that writer ends, if it does
};

const Scribble kScribbles[] = {
    {"names a slot past the ring's", [](RogueWriter& w) { enqueue(w, 0, 999); }, "consume-error"},
    {"names a slot it never bound",
     [](RogueWriter& w) {
         enqueue(w, 0, 7);  // the camera waits for a binding that never comes
     },
     nullptr},
    {"moves its head far past the camera's tail",
     [](RogueWriter& w) {
         w.page().head.store(1ull << 40);
         w.signal();
     },
     "consume-error"},
    {"counts its slot's enqueues up and down and takes back what it never enqueued",
     [](RogueWriter& w) {
         enqueue(w, 0, 0);
         for (std::uint64_t v : {5ull, 0ull, ~0ull, 1ull}) w.page().enqueued[0].store(v);
         w.page().withdrawn.store(~0ull);
         enqueue(w, 1, 0);
     },
     nullptr},
    {"storms the camera's eventfd",
     [](RogueWriter& w) {
         enqueue(w, 0, 0);
         for (int i = 0; i < 200'000; ++i) w.signal();
     },
     "consumed seq=1 "},
    {"overwrites an entry the camera may be reading, again and again",
     [](RogueWriter& w) {
         for (std::uint64_t i = 0; i < 2000; ++i) {
             enqueue(w, i % 3, std::uint32_t(i % 2 == 0 ? 0 : 999));
         }
     },
     nullptr},
};

class SinkRingHostile : public HostTest, public ::testing::WithParamInterface<Scribble> {};

TEST_P(SinkRingHostile, AScribblingWriterHurtsOnlyItsOwnStream) {
    startExtension({"--fps", "200"});
    Camera cam = findCamera();
    ASSERT_NE(cam.sink, 0u);
    auto reader = startClient({"read", "--uid", kUid, "--frames", "100000"});
    ASSERT_TRUE(reader->waitForStdoutLine("started", 5s));
    {
        RogueWriter rogue(daemon_->socketPath());
        ASSERT_TRUE(rogue.becomeWriter(cam)) << daemon_->log();
        ASSERT_TRUE(daemon_->waitForLog("runs in shared memory", 5s));

        // The camera's page is the camera's: its descriptor maps read-only, and stays so.
        EXPECT_EQ(::mmap(nullptr, ring::kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                         rogue.cameraPage(), 0),
                  MAP_FAILED);
        void* ro = ::mmap(nullptr, ring::kPageSize, PROT_READ, MAP_SHARED, rogue.cameraPage(), 0);
        ASSERT_NE(ro, MAP_FAILED);
        EXPECT_NE(::mprotect(ro, ring::kPageSize, PROT_READ | PROT_WRITE), 0);
        ::munmap(ro, ring::kPageSize);

        GetParam().act(rogue);
        if (const char* says = GetParam().cameraSays) {
            EXPECT_TRUE(extension_->waitForOutput(
                [&](const std::string& out, const std::string&) {
                    return out.find(says) != std::string::npos;
                },
                5s))
                << GetParam().what << ": " << extension_->stdoutText();
        }
        // The reader's frames go on while the rogue's ring is whatever it made of it.
        const std::size_t before = reader->stdoutLines().size();
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return reader->stdoutLines().size() >= before + 20; }, 10s))
            << "the reader stopped getting frames after a writer that " << GetParam().what;
        EXPECT_TRUE(extension_->running()) << GetParam().what;
    }
    // The rogue gone, the next writer is served through a ring of its own.
    EXPECT_TRUE(extensionSays("stop sink readers=0"));
    auto next = startClient({"write", "--uid", kUid, "--frames", "5"});
    auto status = next->waitFor(10s);
    EXPECT_TRUE(status && status->exitedWith(0)) << next->stdoutText() << daemon_->log();
    EXPECT_TRUE(daemon_->alive());
}

TEST_F(HostTest, ACameraThatNeverGivesBackLeavesTheWriterStreamingThroughFreshRings) {
    // Every surface stays the camera's: the writer's pool makes new ones, the ring's slots run out
    // and the writer asks for fresh rings, and every frame is still taken in order.
    startExtension({"--keep-all"});
    constexpr int kFrames = 3 * int(ring::kSlots);
    auto writer = startClient({"write", "--uid", kUid, "--frames", std::to_string(kFrames)});
    auto status = writer->waitFor(20s);
    ASSERT_TRUE(status && status->exitedWith(0)) << writer->stdoutText() << daemon_->log();
    EXPECT_TRUE(extensionSays("consumed seq=" + std::to_string(kFrames) +
                              " more=0 first=" + std::to_string(kFrames)))
        << extension_->stdoutText();
    std::size_t rings = 0;
    const std::string log = daemon_->log();
    for (std::size_t at = log.find("runs in shared memory"); at != std::string::npos;
         at = log.find("runs in shared memory", at + 1)) {
        ++rings;
    }
    EXPECT_GE(rings, 3u) << log;
}

TEST_F(HostTest, AWaitingBufferIsAnsweredOnTheClientQueueAndNoAnswerComesInsideTheRequest) {
    // The camera asks 20 ms after each answer, so from the second frame on the writer's buffer
    // already waits in the ring when it asks: taken at once, answered on the client queue. The
    // first ask waits for the writer and is answered on the ring's thread.
    startExtension({"--consume-delay-ms", "20", "--report-completions"});
    auto writer = startClient({"write", "--uid", kUid, "--frames", "10"});
    auto status = writer->waitFor(10s);
    ASSERT_TRUE(status && status->exitedWith(0)) << writer->stdoutText() << daemon_->log();
    EXPECT_TRUE(extensionSays("consumed seq=10 more=0 first=10")) << extension_->stdoutText();
    const std::string out = extension_->stdoutText();
    EXPECT_NE(out.find("completion via=main"), std::string::npos) << out;
    EXPECT_NE(out.find("completion via=thread"), std::string::npos) << out;
    EXPECT_EQ(out.find("consume-inline"), std::string::npos) << out;
}

TEST_F(HostTest, AWriterWithMoreSurfacesThanSlotsGoesOnInAFreshRingAndUsesThemAgain) {
    // More surfaces than a ring has slots, all held by this writer, then the first ones again: the
    // fresh ring binds them anew (the registry lets a surface be a slot of a closing ring and of
    // its successor at once), and the sequence numbers go on.
    startExtension({"--keep-consumed"});
    Camera cam = findCamera();
    CallbackProbe probe;
    cm::SimpleQueue queue;
    ASSERT_EQ(cmio::streamCopyBufferQueue(cam.sink, &CallbackProbe::proc, &probe, &queue), 0);
    ASSERT_EQ(cmio::deviceStartStream(cam.device, cam.sink), 0);
    std::vector<cm::SampleBuffer> held;
    for (std::uint64_t n = 1; n <= ring::kSlots + 2; ++n) {
        held.push_back(hostos::testing::numberedSample(n));
    }
    std::uint64_t sequence = 0;
    auto send = [&](const cm::SampleBuffer& b) {
        ASSERT_EQ(cm::simpleQueueEnqueue(queue, b), 0) << "frame " << sequence + 1;
        ASSERT_TRUE(probe.wait()) << "frame " << sequence + 1;
        ++sequence;
    };
    for (const auto& b : held) ASSERT_NO_FATAL_FAILURE(send(b));
    for (std::size_t i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(send(held[i]));
    EXPECT_TRUE(extensionSays("consumed seq=" + std::to_string(sequence) + " more=0 first=4"))
        << extension_->stdoutText();
    cmio::deviceStopStream(cam.device, cam.sink);
}

// A camera speaking the protocol by hand: one sink stream, yes to every host call, and what `act`
// does to its own page and the writer's eventfd once it has a ring.
class RogueCamera {
  public:
    using Act = void (*)(ring::CameraPage& page, int writerSignal);
    RogueCamera(const std::string& path, Act act) : peer_(path), act_(act) {
        proto::RegisterProvider reg;
        reg.request = 1;
        proto::DeviceDesc d{"rogue", {9}, true, "rogue.camera", {}, {}};
        d.streams.push_back({"in",
                             {10},
                             proto::StreamDirection::Sink,
                             0,
                             {{cv::kPixelFormatType_32BGRA, 64, 48, {1, 30, 1, 0}, {1, 30, 1, 0}}},
                             {}});
        reg.devices.push_back(d);
        peer_.send(proto::encode(reg));
        thread_ = std::thread([this] { serve(); });
    }
    ~RogueCamera() {
        stop_ = true;
        thread_.join();
    }
    bool scribbled() const { return scribbled_; }

  private:
    void serve() {
        while (!stop_) {
            // A short poll of its own, not the peer's bound: the loop must see stop_ soon.
            pollfd p{peer_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            ipc::Message m;
            if (ipc::receiveMessage(peer_.fd(), m, true) != ipc::IoResult::Ok) return;
            auto answer = [&](std::uint32_t call) {
                peer_.send(proto::encode(proto::CallReply{call, 0, {}}));
            };
            if (auto c = proto::decode<proto::ClientConnect>(m)) answer(c->call);
            if (auto c = proto::decode<proto::StartForClient>(m)) answer(c->call);
            if (auto c = proto::decode<proto::StopForClient>(m)) answer(c->call);
            if (auto c = proto::decode<proto::PropertiesRead>(m)) answer(c->call);
            if (auto r = proto::decode<proto::SinkRing>(m); r && r->open) {
                page_ = hostos::UniqueMapping::map(m.fds[1].get(), ring::kPageSize,
                                                   PROT_READ | PROT_WRITE);
                signal_ = std::move(m.fds[3]);
                act_(*static_cast<ring::CameraPage*>(page_.address()), signal_.get());
                scribbled_ = true;
            }
        }
    }
    testsupport::RawPeer peer_;
    Act act_;
    hostos::UniqueMapping page_;
    ipc::UniqueFd signal_;
    std::atomic<bool> stop_{false}, scribbled_{false};
    std::thread thread_;
};

TEST_F(HostTest, AScribblingCameraHurtsOnlyItsOwnStreamAndNeverItsWritersProcess) {
    startExtension({"--fps", "200"});
    auto reader = startClient({"read", "--uid", kUid, "--frames", "100000"});
    ASSERT_TRUE(reader->waitForStdoutLine("started", 5s));
    RogueCamera rogue(daemon_->socketPath(), [](ring::CameraPage& page, int writerSignal) {
        // Takes claimed past anything enqueued, a tail far ahead, a storm of signals.
        for (auto& t : page.taken) t.store(1ull << 62);
        for (auto& t : page.skipped) t.store(~0ull);
        page.taking.store(~0ull);
        page.tail.store(1ull << 40);
        const std::uint64_t one = 1;
        for (int i = 0; i < 100'000; ++i) (void)!::write(writerSignal, &one, sizeof one);
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return findCamera("rogue.camera").sink != 0; }, 5s));
    // The writer of the rogue's stream: whatever the rogue claims, the writer's process goes on and
    // ends on its own (acknowledged or timed out), never by a signal.
    auto writer =
        startClient({"write", "--uid", "rogue.camera", "--frames", "3", "--timeout-ms", "500"});
    auto status = writer->waitFor(10s);
    ASSERT_TRUE(status) << writer->stdoutText();
    EXPECT_TRUE(status->exitedWith(0) || status->exitedWith(2)) << writer->stdoutText();
    EXPECT_TRUE(rogue.scribbled()) << daemon_->log();
    // Everyone else goes on: the test camera's reader, the daemon.
    const std::size_t before = reader->stdoutLines().size();
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return reader->stdoutLines().size() >= before + 20; }, 10s));
    EXPECT_TRUE(daemon_->alive());
    auto next = startClient({"write", "--uid", kUid, "--frames", "3"});
    auto nextStatus = next->waitFor(10s);
    EXPECT_TRUE(nextStatus && nextStatus->exitedWith(0)) << next->stdoutText();
}

INSTANTIATE_TEST_SUITE_P(Scribbles, SinkRingHostile, ::testing::ValuesIn(kScribbles),
                         [](const ::testing::TestParamInfo<Scribble>& p) {
                             std::string name;
                             for (const char* c = p.param.what; *c != '\0' && name.size() < 40;
                                  ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name + std::to_string(p.index);
                         });

}  // namespace
}  // namespace hosttest
