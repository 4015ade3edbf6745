// The camera host's source fan-out: each frame an extension sends on a source stream goes to every
// client that has the stream started. A reader whose start set up its frame table (FrameTables)
// finds it there; any other gets a Frame message that may be dropped when the reader's socket is
// backed up. A reader of messages holding kFramesInFlightPerReader deliveries it has not given back
// (SurfaceUnused) skips further frames until it gives some back, so a reader that never reads pins
// no more than that (a reader of the table: frames::kHeldPerReader).
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <cstdint>
#include <map>

#include "FrameTables.h"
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
        : ctx_(context), objects_(objects), surfaces_(surfaces), tables_(context, surfaces) {}

    // SendSample from an extension: false when it names no source stream of its own, or a surface
    // it may not name.
    bool send(PeerId from, hostos::ipc::proto::SendSample& m, ipc::Message& raw);

    // Frames the reader missed: skipped at its limit or dropped at its socket.
    std::uint64_t framesDropped(PeerId reader) const;
    void peerGone(PeerId peer) {
        tables_.peerGone(peer);
        dropped_.erase(peer);
    }

    // A reader's start of a source stream succeeded, or its start ended (told: it stopped).
    void readerStarted(PeerId reader, ObjectID stream);
    void readerStopped(PeerId reader, ObjectID stream) { tables_.close(reader, stream, true); }
    void streamsGone(const std::vector<ObjectID>& streams) { tables_.streamsGone(streams); }

    FrameTables& tables() { return tables_; }

  private:
    DaemonContext& ctx_;
    ObjectTable& objects_;
    SurfaceRegistry& surfaces_;
    FrameTables tables_;
    std::map<PeerId, std::uint64_t> dropped_;
};

}  // namespace hostosd
