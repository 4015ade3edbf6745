// The daemon protocol's decoder and the socket framing: what must be refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"

namespace {

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

proto::Sample sample(bool withFd) {
    proto::Sample s;
    s.surface = 7;
    s.hasFd = withFd;
    s.width = 4;
    s.height = 2;
    s.bytesPerRow = 16;
    s.pixelFormat = 0x42475241;
    return s;
}

ipc::UniqueFd anyFd() {
    return ipc::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

TEST(Protocol, RoundTripKeepsNestedRegistration) {
    proto::RegisterProvider r;
    r.request = 9;
    proto::DeviceDesc d;
    d.name = "cam";
    d.id[0] = 1;
    d.hasLegacyID = true;
    d.legacyID = "uid";
    proto::StreamDesc s;
    s.name = "in";
    s.id[0] = 2;
    s.direction = 1;
    s.formats.push_back({0x42475241, 64, 48, {1, 30, 1, 0}, {1, 30, 1, 0}});
    s.faults.push_back({0x73646972, -1});
    d.streams.push_back(s);
    r.devices.push_back(d);
    ipc::Message m = proto::encode(r);
    ASSERT_TRUE(proto::validate(m));
    auto back = proto::decode<proto::RegisterProvider>(m);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->devices.size(), 1u);
    EXPECT_EQ(back->devices[0].legacyID, "uid");
    ASSERT_EQ(back->devices[0].streams.size(), 1u);
    EXPECT_EQ(back->devices[0].streams[0].formats[0].height, 48);
    EXPECT_EQ(back->devices[0].streams[0].faults[0].status, -1);
}

// Each case is a message that a careless decoder would accept.
struct Bad {
    const char* what;
    ipc::Message (*make)();
};

const Bad kBad[] = {
    {"unknown type",
     [] {
         return ipc::Message{0x1777, {}, {}};
     }},
    {"truncated payload",
     [] {
         auto m = proto::encode(proto::PropertyGet{1, 2, 3, 4, 5});
         m.payload.pop_back();
         return m;
     }},
    {"trailing bytes",
     [] {
         auto m = proto::encode(proto::Ping{1});
         m.payload.push_back(0);
         return m;
     }},
    {"boolean other than 0 or 1",
     [] {
         auto m = proto::encode(proto::ClientConnect{1, {}, 2, false, ""});
         m.payload[4 + 16 + 4] = 2;
         return m;
     }},
    {"list count beyond what the payload holds",
     [] {
         auto m = proto::encode(proto::ObjectsGone{{1, 2}});
         m.payload[0] = 200;
         return m;
     }},
    {"list count beyond its limit",
     [] {
         proto::ObjectsGone g;
         g.objects.assign(proto::kMaxObjects + 1, 5);
         return proto::encode(g);
     }},
    {"string beyond its limit",
     [] {
         return proto::encode(
             proto::PropertySet{1, 1, 1, 1, 0, std::string(proto::kMaxPropertyData + 1, 'x')});
     }},
    {"descriptor announced but missing",
     [] {
         return proto::encode(proto::Enqueue{1, 2, sample(true)});
     }},
    {"descriptor not announced",
     [] {
         auto m = proto::encode(proto::Enqueue{1, 2, sample(false)});
         m.fds.push_back(anyFd());
         return m;
     }},
    {"rows shorter than the width",
     [] {
         auto s = sample(false);
         s.bytesPerRow = 8;
         return proto::encode(proto::SendSample{1, 0, 0, s});
     }},
    {"pixel format the platform does not carry",
     [] {
         auto s = sample(false);
         s.pixelFormat = 0x34323076;
         return proto::encode(proto::SendSample{1, 0, 0, s});
     }},
    {"consumed without a sample but with a surface",
     [] {
         proto::Consumed c;
         c.sample.surface = 3;
         return proto::encode(c);
     }},
    {"registration with a stream direction beyond sink",
     [] {
         proto::RegisterProvider r;
         r.devices.push_back({"d", {}, false, "", {{"s", {1}, 2, 0, {}, {}}}, {}});
         return proto::encode(r);
     }},
    {"registration with a repeated identifier",
     [] {
         proto::RegisterProvider r;
         r.devices.push_back({"d", {}, false, "", {{"s", {}, 0, 0, {}, {}}}, {}});
         return proto::encode(r);
     }},
};

TEST(Protocol, RefusesMalformedPayloads) {
    for (const Bad& b : kBad) {
        ipc::Message m = b.make();
        EXPECT_FALSE(proto::validate(m)) << b.what;
    }
}

// Socket framing: the header's length must match the datagram, and descriptors beyond the limit
// are refused without leaking.
class Framing : public ::testing::Test {
  protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        a.reset(sv[0]);
        b.reset(sv[1]);
    }
    void sendRaw(const std::vector<std::uint8_t>& bytes, const std::vector<int>& fds = {}) {
        iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)] = {};
        if (!fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        ASSERT_GE(::sendmsg(a.get(), &msg, 0), 0);
    }
    ipc::UniqueFd a, b;
};

TEST_F(Framing, LengthMustMatchTheDatagram) {
    const std::vector<std::vector<std::uint8_t>> cases = {
        {1, 0, 0},                                // shorter than a header
        {3, 0, 0, 0, 4, 0, 0, 0, 1, 0},           // announces 4, carries 2
        {3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},  // announces 1, carries 5
    };
    for (const auto& bytes : cases) {
        sendRaw(bytes);
        ipc::Message m;
        EXPECT_EQ(ipc::receiveMessage(b.get(), m, false), ipc::IoResult::Malformed);
    }
    sendRaw({3, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0});
    ipc::Message m;
    ASSERT_EQ(ipc::receiveMessage(b.get(), m, false), ipc::IoResult::Ok);
    EXPECT_TRUE(proto::decode<proto::Ping>(m));
}

int openDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST_F(Framing, TooManyDescriptorsAreRefusedAndClosed) {
    ipc::UniqueFd probe = anyFd();
    const int before = openDescriptors();
    std::vector<int> fds(ipc::kMaxFds + 1, probe.get());
    sendRaw({3, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}, fds);
    ipc::Message m;
    EXPECT_EQ(ipc::receiveMessage(b.get(), m, false), ipc::IoResult::Malformed);
    EXPECT_TRUE(m.fds.empty());
    EXPECT_EQ(openDescriptors(), before) << "descriptors of a refused message stayed open";
}

TEST_F(Framing, PeerIdentityComesFromTheKernel) {
    auto id = ipc::peerIdentity(b.get());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->pid, ::getpid());
    EXPECT_EQ(id->uid, ::getuid());
    ASSERT_TRUE(id->pidfd.isValid());
    EXPECT_TRUE(ipc::pidfdAlive(id->pidfd.get()));
}

}  // namespace
