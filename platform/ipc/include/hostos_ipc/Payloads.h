// The daemon protocol's payload parts: limits, the field visitors that write and read every
// payload, and the parts several messages share. Messages.h lists the messages built of them.
//
// Every payload is a fixed sequence of little-endian fields (see Message.h). Strings and lists
// carry a u32 count and have stated maxima; booleans are one byte, 0 or 1; enumerations travel as
// their underlying number; a message decodes only when every byte is used and it carries exactly
// the descriptors its fields announce.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "hostos_ipc/Message.h"

namespace hostos::ipc::proto {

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
    template <class E>
    requires std::is_enum_v<E>
    void operator()(const E& v) { (*this)(static_cast<std::underlying_type_t<E>>(v)); }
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
    // Any number: the receiver's checks refuse those outside the enumeration (Protocol.cpp).
    template <class E>
    requires std::is_enum_v<E>
    void operator()(E& v) {
        std::underlying_type_t<E> raw{};
        (*this)(raw);
        v = static_cast<E>(raw);
    }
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
// either a surface of the sender's own (in its own numbering; hasFd: the surface's memfd rides
// along as the message's one descriptor, the first time the sender names it) or, with `received`, a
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

// Which way a stream's frames go, as its extension publishes it: a source's frames go from the
// extension to the clients that read it, a sink's from the clients that write it to the extension.
enum class StreamDirection : std::uint32_t { Source = 0, Sink = 1 };
// The same stream as a client sees it (a queue's direction, the stream's direction property): it
// writes into the extension's sink and reads the extension's source.
enum class ClientDirection : std::uint32_t { Writes = 0, Reads = 1 };
constexpr ClientDirection clientDirection(StreamDirection d) {
    return d == StreamDirection::Sink ? ClientDirection::Writes : ClientDirection::Reads;
}

struct StreamDesc {
    std::string name;
    Uuid id{};
    StreamDirection direction = StreamDirection::Source;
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

}  // namespace hostos::ipc::proto
