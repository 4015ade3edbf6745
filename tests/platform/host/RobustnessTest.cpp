// The daemon against hostile and broken peers: malformed messages close that one connection, a
// flood is cut off, and everyone else goes on.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include "HostFixture.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"
#include "testsupport/RawPeer.h"

namespace hosttest {
namespace {

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

// A raw connection that speaks the protocol by hand.
class Raw : public testsupport::RawPeer {
  public:
    // Passing false leaves the handshake unsent, for cases that must speak before it or send a
    // Hello of their own.
    explicit Raw(const std::string& path, bool greet = true)
        : RawPeer(path, greet ? Greeting::Send : Greeting::Skip) {}
    // Writes bytes with no framing added, so a header can disagree with what follows it.
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    void sendBytes(const std::vector<std::uint8_t>& bytes) {
        ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Skips other messages until a Pong arrives, which must echo 77; false if receiving ends
    // first.
    bool answersPing() {
        send(proto::encode(proto::Ping{77}));
        ipc::Message m;
        while (receive(m)) {
            if (auto pong = proto::decode<proto::Pong>(m)) return pong->request == 77;
        }
        return false;
    }
};

// Sealing is allowed but no seal is added, so the memory can still be resized by whoever holds the
// descriptor. Returns an empty descriptor if sizing fails.
ipc::UniqueFd unsealedMemory(std::size_t size) {
    ipc::UniqueFd fd(::memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return {};
    return fd;
}

// Four 32-bit pixels make a 16-byte row, and two rows need 32 bytes, the size passed to
// unsealedMemory below.
proto::Sample sample(std::uint64_t surface, bool hasFd) {
    proto::Sample s;
    s.surface = surface;
    s.hasFd = hasFd;
    s.width = 4;
    s.height = 2;
    s.bytesPerRow = 16;
    s.pixelFormat = cv::kPixelFormatType_32BGRA;
    return s;
}

// One case of the table: act misbehaves on a fresh connection, and what names the case in failure
// messages. The lambdas capture nothing, so they convert to plain function pointers.
struct Hostile {
    const char* what;
    bool greet;
    void (*act)(Raw& raw, const Camera& cam);
};

const Hostile kHostile[] = {
    {"a request before the handshake", false,
     [](Raw& r, const Camera&) {
         r.send(proto::encode(proto::PropertyGet{1, 1, 0, 0, 0}));
     }},
    {"a handshake of another version", false,
     [](Raw& r, const Camera&) { r.send(proto::encode(proto::Hello{99})); }},
    {"a second handshake", true,
     [](Raw& r, const Camera&) { r.send(proto::encode(proto::Hello{})); }},
    {"a header promising more than came", true,
     [](Raw& r, const Camera&) {
         // The second group of four bytes announces a 200-byte payload, but only three bytes
         // follow.
         r.sendBytes({0x01, 0x10, 0, 0, 200, 0, 0, 0, 1, 2, 3});
     }},
    {"half a header", true,
     [](Raw& r, const Camera&) {
         r.sendBytes({0x01, 0x10, 0});
     }},
    {"an unknown type", true,
     [](Raw& r, const Camera&) {
         r.send(ipc::Message{0x1555, {}, {}});
     }},
    {"a reply type sent to the daemon", true,
     [](Raw& r, const Camera&) {
         r.send(proto::encode(proto::Status{1, 0}));
     }},
    {"a truncated request", true,
     [](Raw& r, const Camera&) {
         // Cutting the payload before sending keeps the framing consistent, so the message arrives
         // whole and only its decoding can fail.
         auto m = proto::encode(proto::StreamStart{1, 2, 3});
         m.payload.resize(5);
         r.send(m);
     }},
    {"a sample naming a surface never sent", true,
     [](Raw& r, const Camera& c) {
         // With hasFd false the sample refers to surface 99 as already known, though this
         // connection never passed it.
         r.send(proto::encode(proto::Enqueue{1, c.sink, sample(99, false)}));
     }},
    {"a sample in unsealed memory", true,
     [](Raw& r, const Camera& c) {
         // The memory has the 32 bytes the sample describes, so its size is no reason to refuse
         // it; the missing seals are.
         auto m = proto::encode(proto::Enqueue{1, c.sink, sample(5, true)});
         m.fds.push_back(unsealedMemory(32));
         r.send(m);
     }},
    {"a frame sent into a stream of another provider", true,
     [](Raw& r, const Camera& c) {
         // Registering first and reading the reply makes this connection a provider, so the
         // Consume is refused over whose sink it names, not for lack of a registration.
         r.send(proto::encode(proto::RegisterProvider{1, {}}));
         ipc::Message reply;
         r.receive(reply);
         r.send(proto::encode(proto::Consume{2, c.sink, {}}));
     }},
    {"a second provider on one connection", true,
     [](Raw& r, const Camera&) {
         r.send(proto::encode(proto::RegisterProvider{1, {}}));
         r.send(proto::encode(proto::RegisterProvider{2, {}}));
     }},
    {"more descriptors than a message may carry", true,
     [](Raw& r, const Camera&) {
         ipc::Message m = proto::encode(proto::Ping{1});
         int fds[ipc::kMaxFds + 1];
         // Repeating one descriptor is enough, since the kernel counts each entry and installs a
         // separate duplicate for the receiver.
         for (int& fd : fds) fd = r.fd();
         iovec iov{m.payload.data(), m.payload.size()};
         std::vector<std::uint8_t> bytes = {3, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0};
         iov = {bytes.data(), bytes.size()};
         alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
         msghdr msg{};
         msg.msg_iov = &iov;
         msg.msg_iovlen = 1;
         msg.msg_control = control;
         msg.msg_controllen = sizeof control;
         cmsghdr* c = CMSG_FIRSTHDR(&msg);
         c->cmsg_level = SOL_SOCKET;
         c->cmsg_type = SCM_RIGHTS;
         // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserved in the buffer; the
         // kernel derives the number of descriptors from it.
         c->cmsg_len = CMSG_LEN(sizeof fds);
         std::memcpy(CMSG_DATA(c), fds, sizeof fds);
         ::sendmsg(r.fd(), &msg, MSG_NOSIGNAL);
     }},
};

TEST_F(HostTest, AMalformedMessageClosesOnlyItsConnection) {
    startExtension();
    Camera cam = findCamera();
    ASSERT_NE(cam.sink, 0u);
    // Connected before the first case and kept through all of them, so one wrongly closed
    // connection shows up at the next ping.
    Raw bystander(daemon_->socketPath());
    for (const Hostile& h : kHostile) {
        Raw raw(daemon_->socketPath(), h.greet);
        h.act(raw, cam);
        EXPECT_TRUE(raw.closedByDaemon()) << h.what;
        EXPECT_TRUE(bystander.answersPing()) << "after " << h.what;
    }
    EXPECT_EQ(findCamera().sink, cam.sink) << "the extension and its camera are untouched";
}

TEST_F(HostTest, AFloodIsCutOffWhileOthersAreServed) {
    startExtension();
    Raw flood(daemon_->socketPath());
    // Requests as fast as the socket takes them, replies never read.
    const ipc::Message ask = proto::encode(
        proto::PropertyGet{1, cmio::kObjectSystemObject, cmio::kCMIOHardwarePropertyDevices,
                           cmio::kCMIOObjectPropertyScopeGlobal, 0});
    bool cut = false;
    for (int i = 0; i < 200'000 && !cut; ++i) {
        cut = ipc::sendMessage(flood.fd(), ask, false) == ipc::IoResult::Closed;
        // Looks up the camera on the first pass and every thousandth after it, so service is
        // checked during the flood and not just afterwards.
        if (i % 1000 == 0) {
            EXPECT_NE(findCamera().device, 0u) << "served while the flood runs";
        }
    }
    EXPECT_TRUE(cut || flood.closedByDaemon());
    // The log line ties the disconnect to the unread replies rather than to some other error.
    EXPECT_TRUE(daemon_->waitForLog("backlog full", 30s)) << daemon_->log();
    EXPECT_NE(findCamera().device, 0u);
}

TEST_F(HostTest, ASilentOrHalfOpenPeerDoesNotHoldUpTheDaemon) {
    startExtension();
    Raw silent(daemon_->socketPath(), false);  // connects, never speaks
    Raw half(daemon_->socketPath());
    ::shutdown(half.fd(), SHUT_WR);  // will never send again, still reads
    EXPECT_TRUE(half.closedByDaemon());
    // The silent peer is still connected here, its handshake outstanding.
    EXPECT_NE(findCamera().device, 0u);
}

class SlowHostCalls : public HostTest {
  protected:
    testsupport::Env daemonSettings() const override {
        return {{"HOSTOS_HOST_CALL_TIMEOUT_MS", "100"}};
    }
};

TEST_F(SlowHostCalls, AnExtensionThatStopsAnsweringFailsClientCallsInsteadOfHangingThem) {
    Process& ext = startExtension();
    Camera cam = findCamera();
    ASSERT_NE(cam.device, 0u);
    // A stopped process keeps its socket open, so the daemon meets silence, not a disconnect, and
    // only the 100 ms limit can end the call.
    ext.kill(SIGSTOP);
    std::string maker;
    EXPECT_EQ(readString(cam.device, cmio::kCMIOObjectPropertyManufacturer, &maker),
              cmio::kCMIOHardwareNotRunningError);
    EXPECT_NE(cmio::deviceStartStream(cam.device, cam.source), 0);
    ext.kill(SIGCONT);
    // The start the client was told had failed happens late, and is undone.
    EXPECT_TRUE(extensionSays("start source readers=1"));
    EXPECT_TRUE(extensionSays("stop source readers=0"));
    EXPECT_TRUE(daemon_->waitForLog("did not answer a host call in time", 30s));
    EXPECT_EQ(readString(cam.device, cmio::kCMIOObjectPropertyManufacturer, &maker), 0)
        << "answers again";
}

}  // namespace
}  // namespace hosttest
