// The camera host's sink rings (hostos_ipc/SinkRing.h): per writer and sink stream, the shared
// pages and eventfds over which the writer's queue runs into the stream's extension with no message
// per frame. The daemon makes a ring when the writer's queue opens (its trust decided there), binds
// its slots to the writer's surfaces (checked as any surface a sample brings), counts the camera's
// takes as uses through SurfaceRegistry, and closes the ring when the writer leaves or the stream
// goes. Closing is two steps while the camera lives: the camera hears SinkRing(open false) and
// answers RingDone; until then the ring's surfaces stay slots, so that a take it makes meanwhile is
// counted.
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "ObjectTable.h"
#include "PeerTable.h"
#include "Service.h"
#include "SurfaceRegistry.h"
#include "hostos_internal/surface_memory.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/SinkRing.h"

namespace hostosd {

class SinkRings {
  public:
    // Rings a camera may leave closed and not done with; past it the oldest is let go at once.
    static constexpr std::size_t kClosingPerCamera = 32;

    // Rings are made unless the setting HOSTOS_SINK_RINGS is "0".
    SinkRings(DaemonContext& context, ObjectTable& objects, PeerTable& peers,
              SurfaceRegistry& surfaces);
    ~SinkRings();
    SinkRings(const SinkRings&) = delete;
    SinkRings& operator=(const SinkRings&) = delete;

    // The writer's queue of the sink stream is open and started: the ring is made (once) and both
    // sides hear of it before the writer's answer.
    void open(PeerId writer, ObjectTable::Stream& stream);
    // Whether the writer's queue of the stream runs in a ring.
    bool has(PeerId writer, ObjectID stream) const;

    bool bind(PeerId from, hostos::ipc::proto::RingBind& m, ipc::Message& raw);
    bool done(PeerId from, const hostos::ipc::proto::RingDone& m);
    // The writer's slots ran out: its ring is closed and a new one made (answered with Status).
    bool renew(PeerId from, const hostos::ipc::proto::RingRenew& m);

    void streamsGone(const std::vector<ObjectID>& streams);
    void writerGone(PeerId writer);
    void peerGone(PeerId peer);

    std::size_t size() const { return rings_.size(); }  // tests

  private:
    struct Ring {
        std::uint64_t id = 0;
        PeerId writer = 0, camera = 0;
        ObjectID stream = 0;
        std::uint64_t firstSequence = 0;
        hostos::UniqueMapping writerPage, cameraPage;  // the daemon's read-only mappings
        std::array<SurfaceRegistry::Key, hostos::ipc::ring::kSlots> slots{};
        bool closing = false;
        const hostos::ipc::ring::WriterPage& writerSide() const {
            return *static_cast<const hostos::ipc::ring::WriterPage*>(writerPage.address());
        }
        const hostos::ipc::ring::CameraPage& cameraSide() const {
            return *static_cast<const hostos::ipc::ring::CameraPage*>(cameraPage.address());
        }
    };
    Ring* find(PeerId writer, ObjectID stream);
    bool make(PeerId writer, ObjectTable::Stream& stream);
    // The stream's sequences go on after the ring's (the writer's count of its entries).
    void advanceSequence(const Ring& r);
    // Asks the camera to stop (two steps), or lets the ring go at once when the camera is gone.
    void close(std::uint64_t id);
    void release(std::uint64_t id);

    DaemonContext& ctx_;
    ObjectTable& objects_;
    PeerTable& peers_;
    SurfaceRegistry& surfaces_;
    const bool enabled_;
    std::map<std::uint64_t, Ring> rings_;
    std::uint64_t nextId_ = 1;
};

}  // namespace hostosd
