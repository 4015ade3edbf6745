// The daemon protocol: message types, their payloads and the one decoder that validates them.
// docs/protocol.md is the reference; this header and that document change together.
//
// Every payload is a fixed sequence of little-endian fields (see Message.h). Strings and lists
// carry a u32 count and have stated maxima; booleans are one byte, 0 or 1; a message decodes only
// when every byte is used and it carries exactly the descriptors its fields announce.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostos_ipc/Message.h"

namespace hostos::ipc::proto {

inline constexpr std::uint32_t kVersion = 2;
// Socket file name inside the runtime directory.
inline constexpr const char* kSocketName = "hostosd.sock";

// Message type ranges. A service owns a range; the daemon routes by it.
inline constexpr std::uint32_t kCoreFirst = 0x0001, kCoreLast = 0x0FFF;
inline constexpr std::uint32_t kCameraFirst = 0x1000, kCameraLast = 0x1FFF;
inline constexpr std::uint32_t kSystemExtensionFirst = 0x2000, kSystemExtensionLast = 0x2FFF;

// Limits.
inline constexpr std::size_t kMaxName = 256;
inline constexpr std::size_t kMaxText = 1024;
inline constexpr std::size_t kMaxPropertyData = 4096;  // what a client may write
// What one PropertyValue may carry: a whole object list of the most devices the daemon publishes
// (kMaxPublishedDevices, 4 bytes each) fits with room to spare, and the message stays within one
// datagram.
inline constexpr std::size_t kMaxPropertyValue = 65536 - 64;
// The most devices the daemon publishes at once, from every provider of every user together.
inline constexpr std::uint32_t kMaxPublishedDevices = 4096;
inline constexpr std::uint32_t kMaxDevices = 32;
inline constexpr std::uint32_t kMaxStreamsPerDevice = 16;
inline constexpr std::uint32_t kMaxFormats = 16;
inline constexpr std::uint32_t kMaxFaults = 16;
inline constexpr std::uint32_t kMaxObjects = 1024;

using Uuid = std::array<std::uint8_t, 16>;

struct WireTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;
    friend bool operator==(const WireTime&, const WireTime&) = default;
};

// ---- Field visitors ----------------------------------------------------------------------------
// Each message lists its fields once, in `visit`; Out writes them, In reads and checks them.

struct Out {
    Encoder e;
    void operator()(const bool& v) { e.u8(v ? 1 : 0); }
    void operator()(const std::uint8_t& v) { e.u8(v); }
    void operator()(const std::uint32_t& v) { e.u32(v); }
    void operator()(const std::int32_t& v) { e.i32(v); }
    void operator()(const std::uint64_t& v) { e.u64(v); }
    void operator()(const std::int64_t& v) { e.i64(v); }
    void operator()(const Uuid& v) { e.raw(v.data(), v.size()); }
    void operator()(const WireTime& t) {
        e.i64(t.value);
        e.i32(t.timescale);
        e.u32(t.flags);
        e.i64(t.epoch);
    }
    void str(const std::string& s, std::size_t) { e.bytes(s); }
    template <class T>
    void list(const std::vector<T>& v, std::uint32_t, std::size_t) {
        e.u32(static_cast<std::uint32_t>(v.size()));
        for (const T& x : v) element(x);
    }

  private:
    template <class T>
    void element(const T& x) {
        if constexpr (requires { T::visit(*this, x); }) {
            T::visit(*this, x);
        } else {
            (*this)(x);
        }
    }
};

struct In {
    Decoder d;
    void operator()(bool& v) { v = d.boolean(); }
    void operator()(std::uint8_t& v) { v = d.u8(); }
    void operator()(std::uint32_t& v) { v = d.u32(); }
    void operator()(std::int32_t& v) { v = d.i32(); }
    void operator()(std::uint64_t& v) { v = d.u64(); }
    void operator()(std::int64_t& v) { v = d.i64(); }
    void operator()(Uuid& v) { d.raw(v.data(), v.size()); }
    void operator()(WireTime& t) {
        t.value = d.i64();
        t.timescale = d.i32();
        t.flags = d.u32();
        t.epoch = d.i64();
    }
    void str(std::string& s, std::size_t max) { s = d.bytes(max); }
    template <class T>
    void list(std::vector<T>& v, std::uint32_t maxCount, std::size_t minElementSize) {
        std::uint32_t n = d.count(maxCount, minElementSize);
        v.clear();
        v.resize(n);
        for (T& x : v) {
            if (!d.ok()) return;
            element(x);
        }
    }

  private:
    template <class T>
    void element(T& x) {
        if constexpr (requires { T::visit(*this, x); }) {
            T::visit(*this, x);
        } else {
            (*this)(x);
        }
    }
};

// ---- Shared parts ------------------------------------------------------------------------------

// A sample buffer: its picture's surface, geometry and timing. Toward the daemon, `surface` names
// either a surface of the sender's own (in its own numbering; hasFd: the surface's memfd rides along
// as the message's one descriptor, the first time the sender names it) or, with `received`, a
// surface the daemon delivered to the sender (the daemon's key; the sender must still be using it).
// From the daemon, `surface` is the daemon's key, with hasFd the first time that peer gets it;
// `received` is never set. Every delivery of a surface to a peer counts as one use of it by that
// peer until the peer gives it back with SurfaceUnused.
struct Sample {
    std::uint64_t surface = 0;
    bool hasFd = false;
    bool received = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesPerRow = 0;
    std::uint32_t pixelFormat = 0;
    WireTime duration, presentation, decode;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.surface), v(s.hasFd), v(s.received), v(s.width), v(s.height), v(s.bytesPerRow),
            v(s.pixelFormat);
        v(s.duration), v(s.presentation), v(s.decode);
    }
};

// A property-read fault that a test extension asks the daemon to apply to one of its objects.
struct Fault {
    std::uint32_t selector = 0;
    std::int32_t status = 0;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.selector), v(s.status);
    }
};

struct FormatDesc {
    std::uint32_t pixelFormat = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    WireTime minFrameDuration, maxFrameDuration;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.pixelFormat), v(s.width), v(s.height), v(s.minFrameDuration), v(s.maxFrameDuration);
    }
};

struct StreamDesc {
    std::string name;
    Uuid id{};
    std::uint32_t direction = 0;  // 0 source, 1 sink (the extension's view)
    std::uint32_t clockType = 0;
    std::vector<FormatDesc> formats;
    std::vector<Fault> faults;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v.str(s.name, kMaxName), v(s.id), v(s.direction), v(s.clockType);
        v.list(s.formats, kMaxFormats, 60), v.list(s.faults, kMaxFaults, 8);
    }
};

struct DeviceDesc {
    std::string name;
    Uuid id{};
    bool hasLegacyID = false;
    std::string legacyID;
    std::vector<StreamDesc> streams;
    std::vector<Fault> faults;
    template <class V, class S>
    static void visit(V& v, S& s) {
        v.str(s.name, kMaxName), v(s.id), v(s.hasLegacyID), v.str(s.legacyID, kMaxName);
        v.list(s.streams, kMaxStreamsPerDevice, 36), v.list(s.faults, kMaxFaults, 8);
    }
};

// Property values an extension answers with; `present` has one bit per field (Props::k*).
struct Props {
    static constexpr std::uint32_t kManufacturer = 1, kName = 2, kModel = 4, kTransportType = 8,
                                   kActiveFormatIndex = 16, kFrameDuration = 32,
                                   kSinkBufferQueueSize = 64, kSinkBuffersRequired = 128;
    std::uint32_t present = 0;
    std::string manufacturer, name, model;
    std::int64_t transportType = 0, activeFormatIndex = 0;
    WireTime frameDuration;
    std::int64_t sinkBufferQueueSize = 0, sinkBuffersRequired = 0;
    bool has(std::uint32_t bit) const { return (present & bit) != 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.present), v.str(s.manufacturer, kMaxName), v.str(s.name, kMaxName),
            v.str(s.model, kMaxName);
        v(s.transportType), v(s.activeFormatIndex), v(s.frameDuration), v(s.sinkBufferQueueSize),
            v(s.sinkBuffersRequired);
    }
};

// ---- Messages ----------------------------------------------------------------------------------
// kType is the message type; fdCount(m) the number of descriptors the message must carry.

// Core: handshake and liveness.
struct Hello {
    static constexpr std::uint32_t kType = 0x0001;
    std::uint32_t version = kVersion;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.version);
    }
};
struct HelloReply {
    static constexpr std::uint32_t kType = 0x0002;
    std::uint32_t version = kVersion;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.version);
    }
};
struct Ping {
    static constexpr std::uint32_t kType = 0x0003;
    std::uint32_t request = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request);
    }
};
struct Pong {
    static constexpr std::uint32_t kType = 0x0004;
    std::uint32_t request = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request);
    }
};

// Client requests (camera hardware interface).
struct PropertyGet {
    static constexpr std::uint32_t kType = 0x1001;
    std::uint32_t request = 0, object = 0, selector = 0, scope = 0, element = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.object), v(s.selector), v(s.scope), v(s.element);
    }
};
struct PropertySet {
    static constexpr std::uint32_t kType = 0x1002;
    std::uint32_t request = 0, object = 0, selector = 0, scope = 0, element = 0;
    std::string data;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.object), v(s.selector), v(s.scope), v(s.element);
        v.str(s.data, kMaxPropertyData);
    }
};
struct QueueOpen {
    static constexpr std::uint32_t kType = 0x1003;
    std::uint32_t request = 0, stream = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.stream);
    }
};
struct StreamStart {
    static constexpr std::uint32_t kType = 0x1004;
    std::uint32_t request = 0, device = 0, stream = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.device), v(s.stream);
    }
};
struct StreamStop {
    static constexpr std::uint32_t kType = 0x1005;
    std::uint32_t request = 0, device = 0, stream = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.device), v(s.stream);
    }
};
struct Enqueue {
    static constexpr std::uint32_t kType = 0x1006;
    std::uint32_t request = 0, stream = 0;
    Sample sample;
    static std::size_t fdCount(const auto& m) { return m.sample.hasFd ? 1 : 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.stream), Sample::visit(v, s.sample);
    }
};
struct Dequeue {
    static constexpr std::uint32_t kType = 0x1007;
    std::uint32_t request = 0, stream = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.stream);
    }
};
// Any peer: a surface it sent earlier is gone; the next use of that number brings a descriptor.
struct SurfaceReleased {
    static constexpr std::uint32_t kType = 0x1008;
    std::uint64_t surface = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.surface);
    }
};

// Any peer: every buffer it made over a surface the daemon delivered to it is gone; `uses` is the
// number of deliveries of that surface it got since its previous SurfaceUnused of it (at least 1).
// The surface's mapping may stay cached until SurfaceGone.
struct SurfaceUnused {
    static constexpr std::uint32_t kType = 0x1009;
    std::uint64_t surface = 0;
    std::uint32_t uses = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.surface), v(s.uses);
    }
};

// Replies to client requests.
struct PropertyValue {
    static constexpr std::uint32_t kType = 0x1801;
    static constexpr std::uint8_t kNone = 0, kU32 = 1, kObjectList = 2, kString = 3, kFormat = 4,
                                  kTime = 5;
    std::uint32_t request = 0;
    std::int32_t status = 0;
    std::uint8_t kind = kNone;
    std::string data;  // kString: UTF-8; others: the value's bytes in host order
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status), v(s.kind), v.str(s.data, kMaxPropertyValue);
    }
};
struct Status {
    static constexpr std::uint32_t kType = 0x1802;
    std::uint32_t request = 0;
    std::int32_t status = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status);
    }
};
struct QueueInfo {
    static constexpr std::uint32_t kType = 0x1803;
    std::uint32_t request = 0;
    std::int32_t status = 0;
    std::uint32_t direction = 0;  // 0 the client writes (sink), 1 the client reads (source)
    std::uint32_t capacity = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status), v(s.direction), v(s.capacity);
    }
};
struct Enqueued {
    static constexpr std::uint32_t kType = 0x1804;
    std::uint32_t request = 0;
    std::int32_t status = 0;
    std::uint64_t sequence = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status), v(s.sequence);
    }
};
struct Dequeued {
    static constexpr std::uint32_t kType = 0x1805;
    std::uint32_t request = 0;
    std::int32_t status = 0;
    std::uint64_t sequence = 0;  // 0: nothing was waiting
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status), v(s.sequence);
    }
};

// Events to clients.
struct BufferTaken {
    static constexpr std::uint32_t kType = 0x1C01;
    std::uint32_t stream = 0;
    std::uint64_t sequence = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), v(s.sequence);
    }
};
struct QueueAltered {
    static constexpr std::uint32_t kType = 0x1C02;
    std::uint32_t stream = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream);
    }
};
struct Frame {
    static constexpr std::uint32_t kType = 0x1C03;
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
    static constexpr std::uint32_t kType = 0x1C04;
    std::uint64_t surface = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.surface);
    }
};
// To a surface's creator: no other process uses the surface (in the creator's numbering) any more,
// as of the creator's first `sends` messages naming it since its descriptor went; the creator may
// write it again once it has sent no further message naming it.
struct SurfaceFree {
    static constexpr std::uint32_t kType = 0x1C06;
    std::uint64_t surface = 0;
    std::uint64_t sends = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.surface), v(s.sends);
    }
};
struct ObjectsGone {
    static constexpr std::uint32_t kType = 0x1C05;
    std::vector<std::uint32_t> objects;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v.list(s.objects, kMaxObjects, 4);
    }
};

// Extension (service side) requests.
struct RegisterProvider {
    static constexpr std::uint32_t kType = 0x1101;
    std::uint32_t request = 0;
    std::vector<DeviceDesc> devices;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v.list(s.devices, kMaxDevices, 33);
    }
};
struct SendSample {
    static constexpr std::uint32_t kType = 0x1102;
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
    static constexpr std::uint32_t kType = 0x1103;
    std::uint32_t request = 0, stream = 0;
    Uuid client{};
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.stream), v(s.client);
    }
};
struct NotifyOutput {
    static constexpr std::uint32_t kType = 0x1104;
    std::uint32_t stream = 0;
    std::uint64_t sequence = 0, hostTime = 0;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), v(s.sequence), v(s.hostTime);
    }
};
struct CallReply {
    static constexpr std::uint32_t kType = 0x1105;
    std::uint32_t call = 0;
    std::int32_t status = 0;
    Props props;
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.call), v(s.status), Props::visit(v, s.props);
    }
};
// Test hook: fire the client's queue-altered callback without taking a buffer.
struct TestQueueAltered {
    static constexpr std::uint32_t kType = 0x1F01;
    std::uint32_t stream = 0;
    Uuid client{};
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.stream), v(s.client);
    }
};

// Replies to the extension.
struct Registered {
    static constexpr std::uint32_t kType = 0x1901;
    std::uint32_t request = 0;
    std::int32_t status = 0;
    std::vector<std::uint32_t> objects;  // each device, then its streams, in registration order
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.request), v(s.status), v.list(s.objects, kMaxObjects, 4);
    }
};
struct Consumed {
    static constexpr std::uint32_t kType = 0x1903;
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

// Host calls into the extension. Those with a `call` number are answered with CallReply.
struct ClientConnect {
    static constexpr std::uint32_t kType = 0x1A01;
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
    static constexpr std::uint32_t kType = 0x1A02;
    Uuid client{};
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.client);
    }
};
struct PropertiesRead {
    static constexpr std::uint32_t kType = 0x1A03;
    static constexpr std::uint8_t kProvider = 0, kDevice = 1, kStream = 2;
    std::uint32_t call = 0;
    std::uint8_t target = kProvider;
    std::uint32_t object = 0;  // the device or stream (0 for the provider)
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.call), v(s.target), v(s.object);
    }
};
struct StartForClient {
    static constexpr std::uint32_t kType = 0x1A04;
    std::uint32_t call = 0, stream = 0;
    Uuid client{};
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.call), v(s.stream), v(s.client);
    }
};
struct StopForClient {
    static constexpr std::uint32_t kType = 0x1A05;
    std::uint32_t call = 0, stream = 0;
    Uuid client{};
    static std::size_t fdCount(const auto&) { return 0; }
    template <class V, class S>
    static void visit(V& v, S& s) {
        v(s.call), v(s.stream), v(s.client);
    }
};

// ---- Encoding and decoding ----------------------------------------------------------------------

// The message for m; the caller appends the descriptors that fdCount(m) announces.
template <class T>
Message encode(const T& m) {
    Message out;
    out.type = T::kType;
    Out o{Encoder(out.payload)};
    T::visit(o, m);
    return out;
}

// The payload of a message of type T, or none when its type, size, fields or descriptor count are
// wrong. Descriptors stay in the message.
template <class T>
std::optional<T> decode(const Message& message) {
    if (message.type != T::kType) return std::nullopt;
    T m;
    In in{Decoder(message.payload)};
    T::visit(in, m);
    if (!in.d.finished()) return std::nullopt;
    if (T::fdCount(m) != message.fds.size()) return std::nullopt;
    return m;
}

// Decodes a message of any known type and applies the checks every receiver makes of its fields
// beyond their framing (value ranges). False for unknown types and invalid messages. The daemon,
// the library and the fuzzer share this.
bool validate(const Message& message);

// Semantic checks of individual payloads (also used by validate).
bool valid(const Sample& s);
bool valid(const RegisterProvider& r);

}  // namespace hostos::ipc::proto
