// The camera host's source fan-out: each frame an extension sends on a source stream goes to every
// client that has the stream started, as a Frame that may be dropped when the reader's socket is
// backed up. A reader holding kFramesInFlightPerReader deliveries it has not given back
// (SurfaceUnused) skips further frames until it gives some back, so a reader that never reads pins
// no more than that.
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <cstdint>
#include <map>

#include "ObjectTable.h"
#include "Service.h"
#include "SurfaceRegistry.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

class SourceFanOut {
  public:
    // (The library's queue holds 8; the rest is room for what an application keeps.)
    static constexpr std::uint32_t kFramesInFlightPerReader = 24;

    SourceFanOut(DaemonContext& context, ObjectTable& objects, SurfaceRegistry& surfaces)
        : ctx_(context), objects_(objects), surfaces_(surfaces) {}

    // SendSample from an extension: false when it names no source stream of its own, or a surface
    // it may not name.
    bool send(PeerId from, hostos::ipc::proto::SendSample& m, ipc::Message& raw);

    // Frames the reader missed: skipped at its limit or dropped at its socket.
    std::uint64_t framesDropped(PeerId reader) const;
    void peerGone(PeerId peer) { dropped_.erase(peer); }

  private:
    DaemonContext& ctx_;
    ObjectTable& objects_;
    SurfaceRegistry& surfaces_;
    std::map<PeerId, std::uint64_t> dropped_;
};

}  // namespace hostosd
