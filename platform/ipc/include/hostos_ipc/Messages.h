// The daemon protocol's one list of messages: every message's number, the range it lies in, who
// sends it to whom, what it is and what its answer rests on (HOSTOS_IPC_MESSAGES). The payload
// structs below take their numbers from it, and the daemon's validation and routing and the
// library's dispatch derive from it (Protocol.h: visit), so that a message listed and not defined,
// defined and not listed, or listed and not handled by the part that receives it does not build.
// docs/protocol.md is the reference; this header and that document change together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostos_ipc/Payloads.h"

namespace hostos::ipc::proto {

inline constexpr std::uint32_t kVersion = 2;
// Socket file name inside the runtime directory.
inline constexpr const char* kSocketName = "hostosd.sock";
// A process the daemon starts (a system extension) does not connect to the socket: it inherits its
// connection, already made, as this descriptor, and finds it named by this environment variable.
inline constexpr int kHandedConnectionFd = 3;
inline constexpr const char* kHandedConnectionVariable = "HOSTOS_DAEMON_FD";

// An inclusive range of message numbers.
struct TypeRange {
    std::uint32_t first = 0, last = 0;
    constexpr bool contains(std::uint32_t type) const { return type >= first && type <= last; }
    constexpr bool contains(TypeRange inner) const {
        return contains(inner.first) && contains(inner.last);
    }
};

// Each service of the daemon owns one range, and the daemon routes by it.
inline constexpr TypeRange kCoreRange{0x0001, 0x0FFF};
inline constexpr TypeRange kCameraRange{0x1000, 0x1FFF};
inline constexpr TypeRange kSystemExtensionRange{0x2000, 0x2FFF};
// The camera host's range, by who speaks and why.
inline constexpr TypeRange kClientRequests{0x1000, 0x10FF};     // clients (and any peer) ask
inline constexpr TypeRange kExtensionRequests{0x1100, 0x11FF};  // extensions ask or answer
inline constexpr TypeRange kClientReplies{0x1800, 0x18FF};      // the daemon answers a client
inline constexpr TypeRange kExtensionReplies{0x1900, 0x19FF};   // the daemon answers an extension
inline constexpr TypeRange kHostCalls{0x1A00, 0x1AFF};          // the daemon calls an extension
inline constexpr TypeRange kClientEvents{0x1C00, 0x1CFF};       // the daemon tells a client
inline constexpr TypeRange kTestHookRequests{0x1F00, 0x1FFF};   // the test build's daemon only

// Who sends a message to whom. A peer is any connection: a client, an extension, or both.
enum class Direction : std::uint8_t {
    PeerToDaemon,
    ClientToDaemon,
    ExtensionToDaemon,
    DaemonToPeer,
    DaemonToClient,
    DaemonToExtension,
};
constexpr bool toDaemon(Direction d) {
    return d == Direction::PeerToDaemon || d == Direction::ClientToDaemon ||
           d == Direction::ExtensionToDaemon;
}

// What a message is to its receiver.
enum class Kind : std::uint8_t {
    Handshake,  // the first message each way
    Request,    // asks; when it has a request number, a Reply with the same number answers it
    Reply,      // answers a Request: its first field is the request's number
    Notice,     // tells, and nothing answers it
    Call,       // a host call into an extension: CallReply answers those with a call number
};

// What the daemon's answer to a message rests on, beyond the kernel's word on which process sent it
// (the pid of every message, SO_PASSCRED, compared with the one that connected at no cost).
enum class Identity : std::uint8_t {
    Sender,  // nothing more
    Code,    // the program the peer ran at its hello too (Peer::executable, its signature, the
             // process the daemon started): the daemon makes sure, right before it handles the
             // message, that the peer runs that program still. Every other message relies on the
             // look the daemon takes once per wake-up of the connection.
};

// name, number, range, direction, kind, identity
#define HOSTOS_IPC_MESSAGES(X)                                                        \
    X(Hello, 0x0001, kCoreRange, PeerToDaemon, Handshake, Sender)                     \
    X(HelloReply, 0x0002, kCoreRange, DaemonToPeer, Handshake, Sender)                \
    X(Ping, 0x0003, kCoreRange, PeerToDaemon, Request, Sender)                        \
    X(Pong, 0x0004, kCoreRange, DaemonToPeer, Reply, Sender)                          \
    X(Refused, 0x0005, kCoreRange, DaemonToPeer, Notice, Sender)                      \
    X(PropertyGet, 0x1001, kClientRequests, ClientToDaemon, Request, Code)            \
    X(PropertySet, 0x1002, kClientRequests, ClientToDaemon, Request, Sender)          \
    X(QueueOpen, 0x1003, kClientRequests, ClientToDaemon, Request, Code)              \
    X(StreamStart, 0x1004, kClientRequests, ClientToDaemon, Request, Code)            \
    X(StreamStop, 0x1005, kClientRequests, ClientToDaemon, Request, Sender)           \
    X(Enqueue, 0x1006, kClientRequests, ClientToDaemon, Request, Sender)              \
    X(Dequeue, 0x1007, kClientRequests, ClientToDaemon, Request, Sender)              \
    X(SurfaceReleased, 0x1008, kClientRequests, PeerToDaemon, Notice, Sender)         \
    X(SurfaceUnused, 0x1009, kClientRequests, PeerToDaemon, Notice, Sender)           \
    X(RingBind, 0x100A, kClientRequests, ClientToDaemon, Request, Sender)             \
    X(RingRenew, 0x100B, kClientRequests, ClientToDaemon, Request, Sender)            \
    X(RegisterProvider, 0x1101, kExtensionRequests, ExtensionToDaemon, Request, Code) \
    X(SendSample, 0x1102, kExtensionRequests, ExtensionToDaemon, Notice, Sender)      \
    X(Consume, 0x1103, kExtensionRequests, ExtensionToDaemon, Request, Sender)        \
    X(NotifyOutput, 0x1104, kExtensionRequests, ExtensionToDaemon, Notice, Sender)    \
    X(CallReply, 0x1105, kExtensionRequests, ExtensionToDaemon, Reply, Sender)        \
    X(RingDone, 0x1106, kExtensionRequests, ExtensionToDaemon, Notice, Sender)        \
    X(PropertyValue, 0x1801, kClientReplies, DaemonToClient, Reply, Sender)           \
    X(Status, 0x1802, kClientReplies, DaemonToClient, Reply, Sender)                  \
    X(QueueInfo, 0x1803, kClientReplies, DaemonToClient, Reply, Sender)               \
    X(Enqueued, 0x1804, kClientReplies, DaemonToClient, Reply, Sender)                \
    X(Dequeued, 0x1805, kClientReplies, DaemonToClient, Reply, Sender)                \
    X(RingBound, 0x1806, kClientReplies, DaemonToClient, Reply, Sender)               \
    X(Registered, 0x1901, kExtensionReplies, DaemonToExtension, Reply, Sender)        \
    X(Consumed, 0x1903, kExtensionReplies, DaemonToExtension, Reply, Sender)          \
    X(SinkRing, 0x1904, kExtensionReplies, DaemonToExtension, Notice, Sender)         \
    X(RingSlot, 0x1905, kExtensionReplies, DaemonToExtension, Notice, Sender)         \
    X(ClientConnect, 0x1A01, kHostCalls, DaemonToExtension, Call, Sender)             \
    X(ClientDisconnect, 0x1A02, kHostCalls, DaemonToExtension, Notice, Sender)        \
    X(PropertiesRead, 0x1A03, kHostCalls, DaemonToExtension, Call, Sender)            \
    X(StartForClient, 0x1A04, kHostCalls, DaemonToExtension, Call, Sender)            \
    X(StopForClient, 0x1A05, kHostCalls, DaemonToExtension, Call, Sender)             \
    X(BufferTaken, 0x1C01, kClientEvents, DaemonToClient, Notice, Sender)             \
    X(QueueAltered, 0x1C02, kClientEvents, DaemonToClient, Notice, Sender)            \
    X(Frame, 0x1C03, kClientEvents, DaemonToClient, Notice, Sender)                   \
    X(SurfaceGone, 0x1C04, kClientEvents, DaemonToPeer, Notice, Sender)               \
    X(ObjectsGone, 0x1C05, kClientEvents, DaemonToClient, Notice, Sender)             \
    X(SurfaceFree, 0x1C06, kClientEvents, DaemonToPeer, Notice, Sender)               \
    X(RingOpened, 0x1C07, kClientEvents, DaemonToClient, Notice, Sender)              \
    X(FrameTableOpen, 0x1C0A, kClientEvents, DaemonToClient, Notice, Sender)          \
    X(FrameTableClosed, 0x1C0B, kClientEvents, DaemonToClient, Notice, Sender)        \
    X(FrameSurface, 0x1C0C, kClientEvents, DaemonToClient, Notice, Sender)            \
    X(TestQueueAltered, 0x1F01, kTestHookRequests, ExtensionToDaemon, Notice, Sender)

enum class Type : std::uint32_t {
#define HOSTOS_IPC_TYPE(name, number, range, direction, kind, identity) name = number,
    HOSTOS_IPC_MESSAGES(HOSTOS_IPC_TYPE)
#undef HOSTOS_IPC_TYPE
};
constexpr std::uint32_t number(Type t) {
    return static_cast<std::uint32_t>(t);
}

// What the list says of one message number.
struct MessageInfo {
    const char* name = nullptr;
    std::uint32_t type = 0;
    TypeRange range;
    Direction direction = Direction::PeerToDaemon;
    Kind kind = Kind::Notice;
    Identity identity = Identity::Sender;
};

inline constexpr MessageInfo kMessages[] = {
#define HOSTOS_IPC_INFO(name, number, range, direction, kind, identity) \
    {#name, number, range, Direction::direction, Kind::kind, Identity::identity},
    HOSTOS_IPC_MESSAGES(HOSTOS_IPC_INFO)
#undef HOSTOS_IPC_INFO
};

// The list's entry for a message number; null for a number outside it.
constexpr const MessageInfo* messageInfo(std::uint32_t type) {
    for (const MessageInfo& m : kMessages) {
        if (m.type == type) return &m;
    }
    return nullptr;
}

constexpr bool listIsSound() {
    constexpr TypeRange kServices[] = {kCoreRange, kCameraRange, kSystemExtensionRange};
    constexpr TypeRange kCameraParts[] = {kClientRequests,   kExtensionRequests, kClientReplies,
                                          kExtensionReplies, kHostCalls,         kClientEvents,
                                          kTestHookRequests};
    for (const TypeRange& part : kCameraParts) {
        if (!kCameraRange.contains(part)) return false;
    }
    for (std::size_t i = 0; i < std::size(kMessages); ++i) {
        const MessageInfo& m = kMessages[i];
        if (!m.range.contains(m.type)) return false;
        // Only what a peer asks of the daemon has an answer that rests on anything.
        if (m.identity == Identity::Code && (!toDaemon(m.direction) || m.kind != Kind::Request)) {
            return false;
        }
        bool inService = false;
        for (const TypeRange& s : kServices) inService = inService || s.contains(m.range);
        if (!inService) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (kMessages[j].type == m.type) return false;
        }
    }
    return true;
}
static_assert(listIsSound(),
              "every message lies in its range, its range in a service's, once; only requests to "
              "the daemon rest on the sender's code");

// Whether the daemon's answer to a message of this number rests on its sender's code
// (Identity::Code); false for a number outside the list.
constexpr bool restsOnCode(std::uint32_t type) {
    const MessageInfo* m = messageInfo(type);
    return m != nullptr && m->identity == Identity::Code;
}

// ---- Messages ----------------------------------------------------------------------------------
// kType is the message's number from the list; fdCount(m), where a message has it, the number of
// descriptors it must carry (none otherwise).

// Core: handshake and liveness.
struct Hello {
    static constexpr std::uint32_t kType = number(Type::Hello);
    std::uint32_t version = kVersion;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.version);
    }
};
struct HelloReply {
    static constexpr std::uint32_t kType = number(Type::HelloReply);
    std::uint32_t version = kVersion;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.version);
    }
};
struct Ping {
    static constexpr std::uint32_t kType = number(Type::Ping);
    std::uint32_t request = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request);
    }
};
struct Pong {
    static constexpr std::uint32_t kType = number(Type::Pong);
    std::uint32_t request = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request);
    }
};

// The daemon's last message on a connection it closes, whether before the hello (a connection it
// has no room for) or after it: why, as a status the peer's calls fail with and a sentence. A peer
// that does not know it takes it as the end of the connection that follows it.
struct Refused {
    static constexpr std::uint32_t kType = number(Type::Refused);
    std::int32_t status = 0;
    std::string reason;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.status), v.str(s.reason, kMaxText);
    }
};

// Client requests (camera hardware interface).
struct PropertyGet {
    static constexpr std::uint32_t kType = number(Type::PropertyGet);
    std::uint32_t request = 0, object = 0, selector = 0, scope = 0, element = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.object), v(s.selector), v(s.scope), v(s.element);
    }
};
struct PropertySet {
    static constexpr std::uint32_t kType = number(Type::PropertySet);
    std::uint32_t request = 0, object = 0, selector = 0, scope = 0, element = 0;
    std::string data;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.object), v(s.selector), v(s.scope), v(s.element);
        v.str(s.data, kMaxPropertyData);
    }
};
struct QueueOpen {
    static constexpr std::uint32_t kType = number(Type::QueueOpen);
    std::uint32_t request = 0, stream = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.stream);
    }
};
struct StreamStart {
    static constexpr std::uint32_t kType = number(Type::StreamStart);
    std::uint32_t request = 0, device = 0, stream = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.device), v(s.stream);
    }
};
struct StreamStop {
    static constexpr std::uint32_t kType = number(Type::StreamStop);
    std::uint32_t request = 0, device = 0, stream = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.device), v(s.stream);
    }
};
struct Enqueue {
    static constexpr std::uint32_t kType = number(Type::Enqueue);
    std::uint32_t request = 0, stream = 0;
    Sample sample;
    static std::size_t fdCount(const auto& m) { return m.sample.hasFd ? 1 : 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.stream), Sample::visit(v, s.sample);
    }
};
struct Dequeue {
    static constexpr std::uint32_t kType = number(Type::Dequeue);
    std::uint32_t request = 0, stream = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.stream);
    }
};
// A writer with a sink ring (RingOpened): the surface the sample names becomes the ring's slot
// `slot` for the ring's life (its descriptor along the first time, as with Enqueue). Answered with
// RingBound; only then may the writer name the slot in its ring.
struct RingBind {
    static constexpr std::uint32_t kType = number(Type::RingBind);
    std::uint32_t request = 0, stream = 0, slot = 0;
    Sample sample;
    static std::size_t fdCount(const auto& m) { return m.sample.hasFd ? 1 : 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.stream), v(s.slot), Sample::visit(v, s.sample);
    }
};
// A writer whose ring has no slot left for a new surface, with nothing enqueued in it: the ring
// closes and a new one opens (RingOpened, then Status).
struct RingRenew {
    static constexpr std::uint32_t kType = number(Type::RingRenew);
    std::uint32_t request = 0, stream = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.stream);
    }
};
// Any peer: a surface it sent earlier is gone; the next use of that number brings a descriptor.
struct SurfaceReleased {
    static constexpr std::uint32_t kType = number(Type::SurfaceReleased);
    std::uint64_t surface = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.surface);
    }
};

// Any peer: every buffer it made over a surface the daemon delivered to it is gone; `uses` is the
// number of deliveries of that surface it got since its previous SurfaceUnused of it (at least 1).
// The surface's mapping may stay cached until SurfaceGone.
struct SurfaceUnused {
    static constexpr std::uint32_t kType = number(Type::SurfaceUnused);
    std::uint64_t surface = 0;
    std::uint32_t uses = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.surface), v(s.uses);
    }
};

// Replies to client requests.
struct PropertyValue {
    static constexpr std::uint32_t kType = number(Type::PropertyValue);
    static constexpr std::uint8_t kNone = 0, kU32 = 1, kObjectList = 2, kString = 3, kFormat = 4,
                                  kTime = 5;
    std::uint32_t request = 0;
    std::int32_t status = 0;
    std::uint8_t kind = kNone;
    std::string data;  // kString: UTF-8; others: the value's bytes in host order
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status), v(s.kind), v.str(s.data, kMaxPropertyValue);
    }
};
struct Status {
    static constexpr std::uint32_t kType = number(Type::Status);
    std::uint32_t request = 0;
    std::int32_t status = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status);
    }
};
struct QueueInfo {
    static constexpr std::uint32_t kType = number(Type::QueueInfo);
    std::uint32_t request = 0;
    std::int32_t status = 0;
    ClientDirection direction = ClientDirection::Writes;
    std::uint32_t capacity = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status), v(s.direction), v(s.capacity);
    }
};
struct Enqueued {
    static constexpr std::uint32_t kType = number(Type::Enqueued);
    std::uint32_t request = 0;
    std::int32_t status = 0;
    std::uint64_t sequence = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status), v(s.sequence);
    }
};
struct Dequeued {
    static constexpr std::uint32_t kType = number(Type::Dequeued);
    std::uint32_t request = 0;
    std::int32_t status = 0;
    std::uint64_t sequence = 0;  // 0: nothing was waiting
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status), v(s.sequence);
    }
};
struct RingBound {
    static constexpr std::uint32_t kType = number(Type::RingBound);
    std::uint32_t request = 0;
    std::int32_t status = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status);
    }
};

// Events to clients.
struct BufferTaken {
    static constexpr std::uint32_t kType = number(Type::BufferTaken);
    std::uint32_t stream = 0;
    std::uint64_t sequence = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), v(s.sequence);
    }
};
struct QueueAltered {
    static constexpr std::uint32_t kType = number(Type::QueueAltered);
    std::uint32_t stream = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream);
    }
};
struct Frame {
    static constexpr std::uint32_t kType = number(Type::Frame);
    std::uint32_t stream = 0;
    std::uint32_t discontinuity = 0;
    std::uint64_t hostTime = 0;
    Sample sample;
    static std::size_t fdCount(const auto& m) { return m.sample.hasFd ? 1 : 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), v(s.discontinuity), v(s.hostTime), Sample::visit(v, s.sample);
    }
};
struct SurfaceGone {
    static constexpr std::uint32_t kType = number(Type::SurfaceGone);
    std::uint64_t surface = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.surface);
    }
};
// To a surface's creator: no other process uses the surface (in the creator's numbering) any more,
// as of the creator's first `sends` messages naming it since its descriptor went; the creator may
// write it again once it has sent no further message naming it.
struct SurfaceFree {
    static constexpr std::uint32_t kType = number(Type::SurfaceFree);
    std::uint64_t surface = 0;
    std::uint64_t sends = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.surface), v(s.sends);
    }
};
// The writer's queue of `stream` runs in shared memory (hostos_ipc/SinkRing.h): four descriptors,
// the writer's page (read-write), the camera's page (read-only), the eventfd the writer signals
// after an enqueue and the one the camera signals after a take. The ring's first sequence is
// `firstSequence`. It lasts as long as the stream.
struct RingOpened {
    static constexpr std::uint32_t kType = number(Type::RingOpened);
    std::uint32_t stream = 0;
    std::uint64_t ring = 0;
    std::uint64_t firstSequence = 0;
    static std::size_t fdCount(const auto&) { return 4; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), v(s.ring), v(s.firstSequence);
    }
};
// A source stream this client started now reaches it through the stream's frame table
// (hostos_internal/frame_table.h) instead of Frame messages. Three descriptors: the table
// (read-only), this reader's release page (the reader's to write) and the read end of its signal
// pipe (a byte arrives after frames were published for it). `reader` is its index in the table,
// `from` the last frame published before it joined: it looks at later ones only.
struct FrameTableOpen {
    static constexpr std::uint32_t kType = number(Type::FrameTableOpen);
    std::uint32_t stream = 0;
    std::uint32_t reader = 0;
    std::uint64_t from = 0;
    static std::size_t fdCount(const auto&) { return 3; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), v(s.reader), v(s.from);
    }
};
// The stream's frame table is no longer this client's (it stopped the stream).
struct FrameTableClosed {
    static constexpr std::uint32_t kType = number(Type::FrameTableClosed);
    std::uint32_t stream = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream);
    }
};
// A surface the next frame in the stream's table names, with its descriptor, the first time this
// client gets it: mapped and kept like a Frame's, but no frame by itself.
struct FrameSurface {
    static constexpr std::uint32_t kType = number(Type::FrameSurface);
    std::uint32_t stream = 0;
    Sample sample;
    static std::size_t fdCount(const auto& m) { return m.sample.hasFd ? 1 : 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), Sample::visit(v, s.sample);
    }
};
struct ObjectsGone {
    static constexpr std::uint32_t kType = number(Type::ObjectsGone);
    std::vector<std::uint32_t> objects;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v.list(s.objects, kMaxObjects, 4);
    }
};

// Extension (service side) requests.
struct RegisterProvider {
    static constexpr std::uint32_t kType = number(Type::RegisterProvider);
    std::uint32_t request = 0;
    std::vector<DeviceDesc> devices;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v.list(s.devices, kMaxDevices, 33);
    }
};
struct SendSample {
    static constexpr std::uint32_t kType = number(Type::SendSample);
    std::uint32_t stream = 0;
    std::uint32_t discontinuity = 0;
    std::uint64_t hostTime = 0;
    Sample sample;
    static std::size_t fdCount(const auto& m) { return m.sample.hasFd ? 1 : 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), v(s.discontinuity), v(s.hostTime), Sample::visit(v, s.sample);
    }
};
struct Consume {
    static constexpr std::uint32_t kType = number(Type::Consume);
    std::uint32_t request = 0, stream = 0;
    Uuid client{};
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.stream), v(s.client);
    }
};
struct NotifyOutput {
    static constexpr std::uint32_t kType = number(Type::NotifyOutput);
    std::uint32_t stream = 0;
    std::uint64_t sequence = 0, hostTime = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), v(s.sequence), v(s.hostTime);
    }
};
struct CallReply {
    static constexpr std::uint32_t kType = number(Type::CallReply);
    std::uint32_t call = 0;
    std::int32_t status = 0;
    Props props;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.call), v(s.status), Props::visit(v, s.props);
    }
};
// The extension stopped using a ring the daemon closed (SinkRing with open false): it takes no
// slot of it any more.
struct RingDone {
    static constexpr std::uint32_t kType = number(Type::RingDone);
    std::uint64_t ring = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.ring);
    }
};
// Test hook: fire the client's queue-altered callback without taking a buffer.
struct TestQueueAltered {
    static constexpr std::uint32_t kType = number(Type::TestQueueAltered);
    std::uint32_t stream = 0;
    Uuid client{};
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), v(s.client);
    }
};

// Replies to the extension.
struct Registered {
    static constexpr std::uint32_t kType = number(Type::Registered);
    std::uint32_t request = 0;
    std::int32_t status = 0;
    std::vector<std::uint32_t> objects;  // each device, then its streams, in registration order
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status), v.list(s.objects, kMaxObjects, 4);
    }
};
struct Consumed {
    static constexpr std::uint32_t kType = number(Type::Consumed);
    std::uint32_t request = 0;
    std::int32_t status = 0;  // 0 with a sample; otherwise why none came
    std::uint64_t sequence = 0;
    std::uint32_t discontinuity = 0;
    bool hasMore = false;
    bool hasSample = false;
    Sample sample;
    static std::size_t fdCount(const auto& m) { return m.hasSample && m.sample.hasFd ? 1 : 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status), v(s.sequence), v(s.discontinuity), v(s.hasMore), v(s.hasSample);
        Sample::visit(v, s.sample);
    }
};
// The client's queue of `stream` runs in shared memory (hostos_ipc/SinkRing.h). Open: four
// descriptors, the writer's page (read-only), the camera's page (read-write), the eventfd the
// writer signals and the one the camera signals. Closed (the writer left): no descriptor; the
// extension answers RingDone once it takes nothing more from it.
struct SinkRing {
    static constexpr std::uint32_t kType = number(Type::SinkRing);
    std::uint32_t stream = 0;
    Uuid client{};
    std::uint64_t ring = 0;
    bool open = false;
    static std::size_t fdCount(const auto& m) { return m.open ? 4 : 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), v(s.client), v(s.ring), v(s.open);
    }
};
// A ring's slot names this surface (by the daemon's key, the descriptor along the first time)
// for the ring's life. Naming it is no use of it: each take of the slot is (SinkRing.h).
struct RingSlot {
    static constexpr std::uint32_t kType = number(Type::RingSlot);
    std::uint64_t ring = 0;
    std::uint32_t slot = 0;
    Sample sample;
    static std::size_t fdCount(const auto& m) { return m.sample.hasFd ? 1 : 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.ring), v(s.slot), Sample::visit(v, s.sample);
    }
};

// Host calls into the extension. Those with a `call` number are answered with CallReply.
struct ClientConnect {
    static constexpr std::uint32_t kType = number(Type::ClientConnect);
    std::uint32_t call = 0;
    Uuid client{};
    std::int32_t pid = 0;
    bool hasSigningID = false;
    std::string signingID;
    // With hasCode, two descriptors: the executable the client ran at its handshake (held open by
    // the daemon) and a pidfd of the client's process. Every check of the client's code is made on
    // that file.
    bool hasCode = false;
    static std::size_t fdCount(const auto& m) { return m.hasCode ? 2 : 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.call), v(s.client), v(s.pid), v(s.hasSigningID), v.str(s.signingID, kMaxText),
            v(s.hasCode);
    }
};
struct ClientDisconnect {
    static constexpr std::uint32_t kType = number(Type::ClientDisconnect);
    Uuid client{};
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.client);
    }
};
struct PropertiesRead {
    static constexpr std::uint32_t kType = number(Type::PropertiesRead);
    static constexpr std::uint8_t kProvider = 0, kDevice = 1, kStream = 2;
    std::uint32_t call = 0;
    std::uint8_t target = kProvider;
    std::uint32_t object = 0;  // the device or stream (0 for the provider)
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.call), v(s.target), v(s.object);
    }
};
struct StartForClient {
    static constexpr std::uint32_t kType = number(Type::StartForClient);
    std::uint32_t call = 0, stream = 0;
    Uuid client{};
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.call), v(s.stream), v(s.client);
    }
};
struct StopForClient {
    static constexpr std::uint32_t kType = number(Type::StopForClient);
    std::uint32_t call = 0, stream = 0;
    Uuid client{};
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.call), v(s.stream), v(s.client);
    }
};

// Every message of the list, as types (for visit).
template <class... Ms>
struct MessageList {};
using AllMessages = MessageList<
#define HOSTOS_IPC_NAME(name, number, range, direction, kind, identity) name,
    HOSTOS_IPC_MESSAGES(HOSTOS_IPC_NAME)
#undef HOSTOS_IPC_NAME
        void>;

}  // namespace hostos::ipc::proto
