// The camera host's source fan-out: an extension's frames to every reader of the stream.
#include "SourceFanOut.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

// Returns false, a violation, for a stream that is unknown, another peer's or a sink, and for a
// surface that receive() refuses. The hold on the surface lasts to the end of the call. While it
// lasts, the surface is neither reported free nor destroyed, even if no reader takes the frame.
bool SourceFanOut::send(PeerId from, proto::SendSample& m, ipc::Message& raw) {
    const ObjectTable::Stream* s = objects_.stream(m.stream);
    if (s == nullptr || s->provider != from || s->sink()) return false;
    bool violation = false;
    SurfaceRegistry::Hold surface = surfaces_.receive(from, m.sample, raw, &violation);
    if (violation) return false;
    for (PeerId reader : s->started) {
        if (tables_.reads(reader, s->id)) continue;
        bool sent = false;
        // The count covers all surfaces: a reader at 23 gets this frame and reaches 24, and the
        // next frame is skipped.
        if (surfaces_.usesBy(reader) < kFramesInFlightPerReader) {
            ipc::UniqueFd fd;
            proto::Frame f{s->id, m.discontinuity, m.hostTime,
                           surfaces_.outgoing(reader, surface, m.sample, &fd)};
            ipc::Message msg = proto::encode(f);
            if (fd) msg.fds.push_back(std::move(fd));
            sent = ctx_.send(reader, std::move(msg), Delivery::Droppable);
            // Recorded only after a successful send. Otherwise a dropped message would leave a use
            // that nobody gives back, and a mapping the reader never received.
            if (sent) surfaces_.delivered(reader, surface, f.sample.hasFd);
        }
        if (!sent) ++dropped_[reader];
    }
    tables_.publish(s->id, surface, m, dropped_);
    return true;
}

// A failed open is only logged, because send() serves any reader without a table by messages.
void SourceFanOut::readerStarted(PeerId reader, ObjectID stream) {
    const ObjectTable::Stream* s = objects_.stream(stream);
    if (s == nullptr || s->sink()) return;
    if (!tables_.open(reader, stream)) {
        ctx_.log("frames of stream " + std::to_string(stream) + " go to peer " +
                 std::to_string(reader) + " as messages: no frame table for it");
    }
}

std::uint64_t SourceFanOut::framesDropped(PeerId reader) const {
    auto it = dropped_.find(reader);
    return it == dropped_.end() ? 0 : it->second;
}

}  // namespace hostosd
