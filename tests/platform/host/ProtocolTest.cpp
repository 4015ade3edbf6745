// The daemon protocol's decoder and the socket framing: what must be refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"

namespace {

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

// Pins down what the daemon's protocol accepts, at two levels. Messages built from the sample
// helpers are encoded and compared with recorded bytes, row by row, and a second table holds
// messages that validate() must refuse. The framing tests go below that: they write raw datagrams
// into one end of a socket pair and look at what receiveMessage() makes of them at the other,
// including the descriptors that come along.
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

// Opens a new descriptor on each call and hands its ownership to the caller.
ipc::UniqueFd anyFd() {
    return ipc::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

TEST(Protocol, RoundTripKeepsNestedRegistration) {
    proto::RegisterProvider r;
    r.request = 9;
    proto::DeviceDesc d;
    d.name = "cam";
    // The device and the stream get different identifiers, because validate() refuses a
    // registration that repeats one.
    d.id[0] = 1;
    d.hasLegacyID = true;
    d.legacyID = "uid";
    proto::StreamDesc s;
    s.name = "in";
    s.id[0] = 2;
    s.direction = proto::StreamDirection::Sink;
    s.formats.push_back({0x42475241, 64, 48, {1, 30, 1, 0}, {1, 30, 1, 0}});
    s.faults.push_back({0x73646972, -1});
    d.streams.push_back(s);
    r.devices.push_back(d);
    ipc::Message m = proto::encode(r);
    ASSERT_TRUE(proto::validate(m));
    auto back = proto::decode<proto::RegisterProvider>(m);
    // Decoding gives an optional, and the list sizes are asserted as well, before anything is
    // indexed.
    ASSERT_TRUE(back);
    ASSERT_EQ(back->devices.size(), 1u);
    EXPECT_EQ(back->devices[0].legacyID, "uid");
    ASSERT_EQ(back->devices[0].streams.size(), 1u);
    EXPECT_EQ(back->devices[0].streams[0].formats[0].height, 48);
    // A negative status must come back with its sign.
    EXPECT_EQ(back->devices[0].streams[0].faults[0].status, -1);
}

// The bytes of each message as the protocol's first release wrote them: an extension or client
// built then must keep working with this daemon, so no field may move, grow or change its meaning.
proto::Uuid uuid(std::uint8_t seed) {
    proto::Uuid u{};
    // Counts upwards from the seed, so a misplaced or reordered byte shows in the hex: uuid(9) is
    // written as 09 0a 0b and so on up to 18.
    for (int i = 0; i < 16; ++i) u[i] = std::uint8_t(seed + i);
    return u;
}

proto::Sample wireSample() {
    proto::Sample s = sample(false);
    // The three times have different values (1, 2 and 3), and the last one also ends in 5 instead
    // of 0, so swapped fields would change the bytes. The sample announces no descriptor, so its
    // messages are valid without one.
    s.duration = {1, 30, 1, 0};
    s.presentation = {2, 30, 1, 0};
    s.decode = {3, 30, 1, 5};
    return s;
}

// Fills each nested list with one entry. On the wire a list is its count followed by its elements
// in full, so the whole stream, with its format and fault, stands between the device's "uid" and
// the device's own fault. The format's two times differ, 1/30 and 1/15, and appear as 1e and 0f.
proto::RegisterProvider registration() {
    proto::RegisterProvider r;
    r.request = 9;
    proto::DeviceDesc d{"cam", uuid(1), true, "uid", {}, {{1, -2}}};
    proto::StreamDesc s{"in", uuid(2), proto::StreamDirection::Sink, 1, {}, {{0x73646972, -1}}};
    s.formats.push_back({0x42475241, 64, 48, {1, 30, 1, 0}, {1, 15, 1, 0}});
    d.streams.push_back(s);
    r.devices.push_back(d);
    return r;
}

proto::CallReply callReply() {
    proto::CallReply c{3, 0, {}};
    // The texts have lengths 1, 1 and 2, which show in the hex as a four-byte count before each of
    // them.
    c.props = {0xFF, "m", "n", "mo", -1, 2, {1, 30, 1, 0}, 8, 2};
    return c;
}

proto::Consumed consumed() {
    proto::Consumed c{1, 0, 5, 0, true, true, wireSample()};
    return c;
}

struct Wire {
    const char* name;
    // A function instead of a stored message, so descriptors attached to a message are opened when
    // its row is checked and closed with the message.
    ipc::Message (*make)();
    // Written as a plain number, not taken from the protocol's own definitions, so that
    // renumbering a message there fails the test.
    std::uint32_t type;
    // Covers the payload alone; the type is compared separately and descriptors do not appear in
    // it.
    const char* payload;  // hex
};

// Numbers are written lowest byte first, so Ping's 0x01020304 reads 04030201. A text is a
// four-byte length and then its characters without a terminator: "ab" is 02000000 6162. When a row
// fails, the encoder has changed; editing the row to match would hide a break with programs
// already built.
const Wire kWire[] = {
    {"Hello", [] { return proto::encode(proto::Hello{}); }, 0x0001, "02000000"},
    {"HelloReply", [] { return proto::encode(proto::HelloReply{}); }, 0x0002, "02000000"},
    {"Ping", [] { return proto::encode(proto::Ping{0x01020304}); }, 0x0003, "04030201"},
    {"Pong", [] { return proto::encode(proto::Pong{7}); }, 0x0004, "07000000"},
    {"Refused",
     [] {
         return proto::encode(proto::Refused{0x73746f70, "no"});
     },
     0x0005, "706f7473020000006e6f"},
    {"PropertyGet",
     [] {
         return proto::encode(proto::PropertyGet{1, 2, 0x676C6F62, 4, 5});
     },
     0x1001, "0100000002000000626f6c670400000005000000"},
    {"PropertySet",
     [] {
         return proto::encode(proto::PropertySet{1, 2, 3, 4, 5, "ab"});
     },
     0x1002, "0100000002000000030000000400000005000000020000006162"},
    {"QueueOpen",
     [] {
         return proto::encode(proto::QueueOpen{1, 9});
     },
     0x1003, "0100000009000000"},
    {"StreamStart",
     [] {
         return proto::encode(proto::StreamStart{1, 2, 3});
     },
     0x1004, "010000000200000003000000"},
    {"StreamStop",
     [] {
         return proto::encode(proto::StreamStop{4, 5, 6});
     },
     0x1005, "040000000500000006000000"},
    {"Enqueue",
     [] {
         // A sample takes 97 bytes wherever it appears: 8 for the surface, 1 for the descriptor
         // flag, 4 each for width, height, row length and format, and 24 for each of the three
         // times. With the two numbers before it, this payload is 105 bytes.
         return proto::encode(proto::Enqueue{1, 2, wireSample()});
     },
     0x1006,
     "0100000002000000070000000000000000000400000002000000100000004152474201000000000000001e0000000"
     "1000000000000000000000002000000000000001e00000001000000000000000000000003000000000000001e0000"
     "00010000000500000000000000"},
    {"Dequeue",
     [] {
         return proto::encode(proto::Dequeue{3, 4});
     },
     0x1007, "0300000004000000"},
    {"SurfaceReleased", [] { return proto::encode(proto::SurfaceReleased{0x1122334455667788}); },
     0x1008, "8877665544332211"},
    {"SurfaceUnused",
     [] {
         // The first number takes eight bytes and the second four, so 5 and 2 have different
         // widths in the hex.
         return proto::encode(proto::SurfaceUnused{5, 2});
     },
     0x1009, "050000000000000002000000"},
    {"PropertyValue",
     [] {
         // -2 is written in two's complement as feffffff. The 03 after it is a field of a single
         // byte; the 03000000 that follows is the length of "xyz".
         return proto::encode(proto::PropertyValue{1, -2, 3, "xyz"});
     },
     0x1801, "01000000feffffff030300000078797a"},
    {"Status",
     [] {
         return proto::encode(proto::Status{1, -3});
     },
     0x1802, "01000000fdffffff"},
    {"QueueInfo",
     [] {
         // The client direction takes four bytes here, while a stream's direction in a
         // registration takes one.
         return proto::encode(proto::QueueInfo{1, 0, proto::ClientDirection::Reads, 8});
     },
     0x1803, "01000000000000000100000008000000"},
    {"Enqueued",
     [] {
         return proto::encode(proto::Enqueued{1, 0, 77});
     },
     0x1804, "01000000000000004d00000000000000"},
    {"Dequeued",
     [] {
         return proto::encode(proto::Dequeued{1, 0, 78});
     },
     0x1805, "01000000000000004e00000000000000"},
    {"BufferTaken",
     [] {
         return proto::encode(proto::BufferTaken{3, 79});
     },
     0x1c01, "030000004f00000000000000"},
    {"QueueAltered", [] { return proto::encode(proto::QueueAltered{3}); }, 0x1c02, "03000000"},
    {"Frame",
     [] {
         return proto::encode(proto::Frame{3, 1, 123456789, wireSample()});
     },
     0x1c03,
     "030000000100000015cd5b07000000000700000000000000000004000000020000001000000041524742010000000"
     "00000001e00000001000000000000000000000002000000000000001e000000010000000000000000000000030000"
     "00000000001e000000010000000500000000000000"},
    {"SurfaceGone", [] { return proto::encode(proto::SurfaceGone{6}); }, 0x1c04,
     "0600000000000000"},
    {"SurfaceFree",
     [] {
         return proto::encode(proto::SurfaceFree{6, 9});
     },
     0x1c06, "06000000000000000900000000000000"},
    {"FrameTableOpen",
     [] {
         ipc::Message m = proto::encode(proto::FrameTableOpen{3, 2, 0x0102030405060708});
         // Descriptors travel beside the payload, so these three leave no trace in the hex; they
         // are attached for the validate() call that each row gets.
         for (int i = 0; i < 3; ++i) m.fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
         return m;
     },
     0x1c0a, "03000000020000000807060504030201"},
    {"FrameTableClosed", [] { return proto::encode(proto::FrameTableClosed{3}); }, 0x1c0b,
     "03000000"},
    {"FrameSurface",
     [] {
         return proto::encode(proto::FrameSurface{3, wireSample()});
     },
     0x1c0c,
     "030000000700000000000000000004000000020000001000000041524742010000000"
     "00000001e00000001000000000000000000000002000000000000001e000000010000000000000000000000030000"
     "00000000001e000000010000000500000000000000"},
    {"ObjectsGone",
     [] {
         // A list of plain numbers: the count 2 in four bytes, then 2 and 3. The malformed cases
         // below rely on the count being at the very start.
         return proto::encode(proto::ObjectsGone{{2, 3}});
     },
     0x1c05, "020000000200000003000000"},
    {"RingBind",
     [] {
         return proto::encode(proto::RingBind{3, 4, 5, wireSample()});
     },
     0x100a,
     "030000000400000005000000070000000000000000000400000002000000100000004152474201000000000000001"
     "e"
     "00000001000000000000000000000002000000000000001e000000010000000000000000000000030000000000000"
     "0"
     "1e000000010000000500000000000000"},
    {"RingRenew",
     [] {
         return proto::encode(proto::RingRenew{3, 4});
     },
     0x100b, "0300000004000000"},
    {"RingBound",
     [] {
         return proto::encode(proto::RingBound{1, -2});
     },
     0x1806, "01000000feffffff"},
    {"RingOpened",
     [] {
         auto m = proto::encode(proto::RingOpened{3, 7, 9});
         // Any open descriptors would serve for the bytes; four are attached, again outside the
         // payload.
         for (int i = 0; i < 4; ++i) m.fds.emplace_back(::eventfd(0, EFD_CLOEXEC));
         return m;
     },
     0x1c07, "0300000007000000000000000900000000000000"},
    {"RingDone", [] { return proto::encode(proto::RingDone{7}); }, 0x1106, "0700000000000000"},
    {"SinkRing",
     [] {
         // The eight-byte 7 is followed by the boolean, a single byte 00 at the end.
         return proto::encode(proto::SinkRing{3, uuid(9), 7, false});
     },
     0x1904, "03000000090a0b0c0d0e0f101112131415161718070000000000000000"},
    {"RingSlot",
     [] {
         return proto::encode(proto::RingSlot{7, 2, wireSample()});
     },
     0x1905,
     "070000000000000002000000070000000000000000000400000002000000100000004152474201000000000000001"
     "e"
     "00000001000000000000000000000002000000000000001e000000010000000000000000000000030000000000000"
     "0"
     "1e000000010000000500000000000000"},
    {"RegisterProvider", [] { return proto::encode(registration()); }, 0x1101,
     "09000000010000000300000063616d0102030405060708090a0b0c0d0e0f100103000000756964010000000200000"
     "0696e02030405060708090a0b0c0d0e0f101101000000010000000100000041524742400000003000000001000000"
     "000000001e00000001000000000000000000000001000000000000000f00000001000000000000000000000001000"
     "00072696473ffffffff0100000001000000feffffff"},
    {"SendSample",
     [] {
         return proto::encode(proto::SendSample{3, 0, 99, wireSample()});
     },
     0x1102,
     "030000000000000063000000000000000700000000000000000004000000020000001000000041524742010000000"
     "00000001e00000001000000000000000000000002000000000000001e000000010000000000000000000000030000"
     "00000000001e000000010000000500000000000000"},
    {"Consume",
     [] {
         return proto::encode(proto::Consume{1, 3, uuid(7)});
     },
     0x1103, "01000000030000000708090a0b0c0d0e0f10111213141516"},
    {"NotifyOutput",
     [] {
         return proto::encode(proto::NotifyOutput{3, 4, 5});
     },
     0x1104, "0300000004000000000000000500000000000000"},
    {"CallReply", [] { return proto::encode(callReply()); }, 0x1105,
     "0300000000000000ff000000010000006d010000006e020000006d6fffffffffffffffff020000000000000001000"
     "000000000001e00000001000000000000000000000008000000000000000200000000000000"},
    {"TestQueueAltered",
     [] {
         return proto::encode(proto::TestQueueAltered{3, uuid(8)});
     },
     0x1f01, "0300000008090a0b0c0d0e0f1011121314151617"},
    {"Registered",
     [] {
         return proto::encode(proto::Registered{1, 0, {2, 3}});
     },
     0x1901, "0100000000000000020000000200000003000000"},
    {"Consumed", [] { return proto::encode(consumed()); }, 0x1903,
     "010000000000000005000000000000000000000001010700000000000000000004000000020000001000000041524"
     "74201000000000000001e00000001000000000000000000000002000000000000001e000000010000000000000000"
     "00000003000000000000001e000000010000000500000000000000"},
    {"ClientConnect",
     [] {
         // 4242 is 0x1092 and so reads 92100000. The boolean after it is at offset 24, and the
         // text's length 0b is 11, for "org.example".
         return proto::encode(proto::ClientConnect{1, uuid(9), 4242, true, "org.example", false});
     },
     0x1a01, "01000000090a0b0c0d0e0f10111213141516171892100000010b0000006f72672e6578616d706c6500"},
    {"ClientDisconnect", [] { return proto::encode(proto::ClientDisconnect{uuid(10)}); }, 0x1a02,
     "0a0b0c0d0e0f10111213141516171819"},
    {"PropertiesRead",
     [] {
         // The kind of object takes one byte, so the 2 after it starts at offset 5.
         return proto::encode(proto::PropertiesRead{1, proto::PropertiesRead::kDevice, 2});
     },
     0x1a03, "010000000102000000"},
    {"StartForClient",
     [] {
         return proto::encode(proto::StartForClient{1, 3, uuid(11)});
     },
     0x1a04, "01000000030000000b0c0d0e0f101112131415161718191a"},
    {"StopForClient",
     [] {
         return proto::encode(proto::StopForClient{2, 3, uuid(12)});
     },
     0x1a05, "02000000030000000c0d0e0f101112131415161718191a1b"},
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        // High half first, so 0x5b becomes "5b", in the lowercase digits the table uses.
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// Checks in both directions: each recorded row against the encoder, then the protocol's list of
// messages against the rows, so a new message cannot be added without its bytes.
TEST(Protocol, EveryMessageKeepsItsNumberAndBytes) {
    for (const Wire& w : kWire) {
        ipc::Message m = w.make();
        EXPECT_EQ(m.type, w.type) << w.name;
        EXPECT_EQ(hex(m.payload), w.payload) << w.name;
        // The recorded messages must also be acceptable, with the descriptors they carry; a row
        // that only matched its bytes could still be one the daemon refuses.
        EXPECT_TRUE(proto::validate(m)) << w.name;
    }
    // A message added to the list needs its bytes here.
    for (const proto::MessageInfo& info : proto::kMessages) {
        EXPECT_TRUE(std::any_of(std::begin(kWire), std::end(kWire),
                                [&](const Wire& w) { return w.type == info.type; }))
            << info.name << " has no recorded bytes";
    }
}

// Each case is a message that a careless decoder would accept.
struct Bad {
    const char* what;
    ipc::Message (*make)();
};

const Bad kBad[] = {
    {"unknown type",
     [] {
         // No message in the protocol's list has this number, so it must be refused even though
         // its payload is empty.
         return ipc::Message{0x1777, {}, {}};
     }},
    {"truncated payload",
     [] {
         auto m = proto::encode(proto::PropertyGet{1, 2, 3, 4, 5});
         // Five four-byte fields make 20 bytes; with 19 left, the last field is cut short.
         m.payload.pop_back();
         return m;
     }},
    {"trailing bytes",
     [] {
         auto m = proto::encode(proto::Ping{1});
         // Ping needs four bytes and now has five. A decoder that stops after its last field would
         // not notice, so the end of the payload has to be checked too.
         m.payload.push_back(0);
         return m;
     }},
    {"boolean other than 0 or 1",
     [] {
         auto m = proto::encode(proto::ClientConnect{1, {}, 2, false, ""});
         // Offset 24 is the boolean: it follows a 4-byte number, a 16-byte identifier and another
         // 4-byte number. encode() cannot be given a boolean of 2, so the byte is changed
         // afterwards.
         m.payload[4 + 16 + 4] = 2;
         return m;
     }},
    {"list count beyond what the payload holds",
     [] {
         auto m = proto::encode(proto::ObjectsGone{{1, 2}});
         // The count's low byte goes from 2 to 200, which would need 800 bytes of identifiers
         // where 8 are present. The count has to be checked against what is left before it is
         // used.
         m.payload[0] = 200;
         return m;
     }},
    {"list count beyond its limit",
     [] {
         proto::ObjectsGone g;
         // The count is true here and the payload holds all the elements, so only the limit can
         // refuse it; it is exceeded by exactly one.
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
         // The sample's flag says a descriptor comes with the message, but none is attached.
         return proto::encode(proto::Enqueue{1, 2, sample(true)});
     }},
    {"descriptor not announced",
     [] {
         auto m = proto::encode(proto::Enqueue{1, 2, sample(false)});
         // The opposite case: a descriptor arrives that the sample's flag denies.
         m.fds.push_back(anyFd());
         return m;
     }},
    {"rows shorter than the width",
     [] {
         auto s = sample(false);
         // Leaves 8 bytes for a row of 4 pixels, half of the 16 that the valid sample has.
         s.bytesPerRow = 8;
         return proto::encode(proto::SendSample{1, 0, 0, s});
     }},
    {"pixel format the platform does not carry",
     [] {
         auto s = sample(false);
         // Only the format differs from a sample that passes elsewhere, so the format must be what
         // is refused.
         s.pixelFormat = 0x34323076;
         return proto::encode(proto::SendSample{1, 0, 0, s});
     }},
    {"consumed without a sample but with a surface",
     [] {
         proto::Consumed c;
         // The other fields keep their defaults, so the surface number is the only thing that
         // contradicts the missing sample.
         c.sample.surface = 3;
         return proto::encode(c);
     }},
    {"registration with a stream direction beyond sink",
     [] {
         proto::RegisterProvider r;
         // The cast makes a value one beyond Sink, which is 1 on the wire. The stream's identifier
         // differs from the device's, so the direction alone is at fault.
         r.devices.push_back({"d",
                              {},
                              false,
                              "",
                              {{"s", {1}, static_cast<proto::StreamDirection>(2), 0, {}, {}}},
                              {}});
         return proto::encode(r);
     }},
    {"registration with a repeated identifier",
     [] {
         proto::RegisterProvider r;
         // The device and its only stream both keep the default identifier. They must differ
         // although they are different kinds of object, so uniqueness covers the whole
         // registration and not just one list.
         r.devices.push_back(
             {"d", {}, false, "", {{"s", {}, proto::StreamDirection::Source, 0, {}, {}}}, {}});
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
        // SOCK_SEQPACKET keeps message boundaries, so one send is one receive and a wrong length
        // cannot run into the next message. Tests send on a and receive on b.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        a.reset(sv[0]);
        b.reset(sv[1]);
    }
    // Writes the bytes without the protocol's own sender, so that a header can announce a length
    // that is not true.
    void sendRaw(const std::vector<std::uint8_t>& bytes, const std::vector<int>& fds = {}) {
        // iovec has no const form; sendmsg() only reads from it.
        iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Room for 16 descriptors, the most a caller may pass, so kMaxFds + 1 has to stay within
        // that. The alignment is what cmsghdr needs, because the buffer is accessed as one.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)] = {};
        if (!fds.empty()) {
            msg.msg_control = control;
            // CMSG_SPACE counts the padding after the data and sizes the buffer, while CMSG_LEN
            // below leaves it out and sizes the one control message.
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
    // The header is eight bytes, a four-byte type and a four-byte payload length, both lowest byte
    // first. Type 3 is Ping.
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
    // Announces 4 bytes and carries 4. It goes over the same socket as the refused ones, so it
    // also shows that a malformed datagram does not disturb the next.
    sendRaw({3, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0});
    ipc::Message m;
    ASSERT_EQ(ipc::receiveMessage(b.get(), m, false), ipc::IoResult::Ok);
    EXPECT_TRUE(proto::decode<proto::Ping>(m));
}

int openDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        // Includes the descriptor that the iteration itself has open. That one is counted in each
        // call, so differences between two calls are still exact.
        ++n;
    }
    return n;
}

TEST_F(Framing, TooManyDescriptorsAreRefusedAndClosed) {
    ipc::UniqueFd probe = anyFd();
    // Counted after the probe is open, since it stays open until the end of the test.
    const int before = openDescriptors();
    // One descriptor repeated is enough: the kernel gives the receiver a new one for each entry,
    // so any left open would raise the count.
    std::vector<int> fds(ipc::kMaxFds + 1, probe.get());
    // The header and payload are the valid Ping from the test above, so only the number of
    // descriptors can cause the refusal.
    sendRaw({3, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}, fds);
    ipc::Message m;
    EXPECT_EQ(ipc::receiveMessage(b.get(), m, false), ipc::IoResult::Malformed);
    // The message is still alive when the descriptors are counted, so it must not hold any of them
    // itself.
    EXPECT_TRUE(m.fds.empty());
    EXPECT_EQ(openDescriptors(), before) << "descriptors of a refused message stayed open";
}

TEST_F(Framing, PeerIdentityComesFromTheKernel) {
    // Nothing has been sent: the identity belongs to the connected socket, not to a message. This
    // process made both ends, so it is its own peer and can compare with its own pid and uid.
    auto id = ipc::peerIdentity(b.get());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->pid, ::getpid());
    EXPECT_EQ(id->uid, ::getuid());
    ASSERT_TRUE(id->pidfd.isValid());
    // The peer is the running test itself, so its pidfd must report a live process.
    EXPECT_TRUE(ipc::pidfdAlive(id->pidfd.get()));
}

}  // namespace
