// The camera host's sink queues: writers' buffers on their way to the extension.
#include "SinkQueues.h"

#include "hostos/cmio.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

// Opening only records the stream in the writer's open set, which enqueue checks later. The reply
// is sent from the withClient callback, except for an unknown stream, which is refused at once.
bool SinkQueues::open(PeerId from, const proto::QueueOpen& m) {
    ObjectTable::Stream* s = objects_.stream(m.stream);
    if (s == nullptr) {
        reply(from,
              proto::encode(proto::QueueInfo{m.request, cmio::kCMIOHardwareBadStreamError, {}, 0}));
        return true;
    }
    calls_.withClient(from, s->provider, [this, from, m](bool ok) {
        // Looked up afresh, since the stream may have gone before this callback runs; s from
        // outside must not be used here. A vanished stream reports a bad stream, whatever ok says.
        ObjectTable::Stream* st = objects_.stream(m.stream);
        proto::QueueInfo info{m.request, 0, {}, 0};
        if (!ok || st == nullptr) {
            info.status = st == nullptr ? cmio::kCMIOHardwareBadStreamError
                                        : cmio::kCMIOHardwareIllegalOperationError;
        } else if (auto f = faultOf(hooks_, st->desc.faults, TestHooks::kFaultBufferQueue)) {
            info.status = *f;
        } else if (faultOf(hooks_, st->desc.faults, TestHooks::kFaultNoBufferQueue)) {
            info.direction = proto::clientDirection(
                st->desc.direction);  // capacity 0: the library gives no queue
        } else {
            info.direction = proto::clientDirection(st->desc.direction);
            info.capacity = st->sink() ? std::uint32_t(kSinkQueueCapacity) : kReaderQueueCapacity;
            peers_.at(from);
            writers_[from].open.insert(st->id);
            // Covers a stream started before its queue was opened; the opposite order reaches
            // ringFor through started.
            if (st->started.count(from) != 0) ringFor(from, *st);
        }
        reply(from, proto::encode(info));
    });
    return true;
}

// Does nothing until the queue is open. Whichever of open and start comes second makes the ring.
void SinkQueues::started(PeerId writer, ObjectID stream) {
    ObjectTable::Stream* st = objects_.stream(stream);
    auto w = writers_.find(writer);
    if (st != nullptr && w != writers_.end() && w->second.open.count(stream) != 0) {
        ringFor(writer, *st);
    }
}

// Moves a writer's queue from messages to a ring. The queue must be empty, as buffers already held
// here would not be in the ring.
void SinkQueues::ringFor(PeerId writer, ObjectTable::Stream& st) {
    // A test's enqueue fault lives in the daemon's queue: such a stream keeps it; so does a queue
    // that holds buffers already.
    if (!st.sink() || faultOf(hooks_, st.desc.faults, TestHooks::kFaultEnqueue)) return;
    Writer& w = writers_[writer];
    if (auto q = w.queues.find(st.id); q != w.queues.end() && !q->second.empty()) return;
    // Both sides hear of the ring before the writer's answer.
    rings_.open(writer, st);
    // The ring may not have been made, for instance when rings are switched off. Parked consumes
    // then stay where they are and wait for the next enqueue.
    if (!rings_.has(writer, st.id)) return;
    // Parked requests would otherwise wait for an enqueue message, while the buffers now travel
    // through the ring. Each is answered so that its extension looks there.
    auto parked = std::move(w.parked[st.id]);
    w.parked.erase(st.id);
    for (const ParkedConsume& pc : parked) {
        replyConsume(pc.extension, pc.request, hostos::ipc::ring::kConsumeInRing);
    }
}

// False means a violation found while receiving the surface, and no reply is sent. Ordinary
// refusals send an Enqueued with an error status and return true.
bool SinkQueues::enqueue(PeerId from, proto::Enqueue& m, ipc::Message& raw) {
    bool violation = false;
    SurfaceRegistry::Hold surface = surfaces_.receive(from, m.sample, raw, &violation);
    if (violation) return false;
    auto status = [&](std::int32_t s, std::uint64_t seq = 0) {
        reply(from, proto::encode(proto::Enqueued{m.request, s, seq}));
    };
    ObjectTable::Stream* s = objects_.stream(m.stream);
    if (s == nullptr || !s->sink()) return status(cmio::kCMIOHardwareBadStreamError), true;
    peers_.at(from);
    Writer& w = writers_[from];
    if (w.open.count(s->id) == 0) return status(cmio::kCMIOHardwareIllegalOperationError), true;
    if (auto f = faultOf(hooks_, s->desc.faults, TestHooks::kFaultEnqueue)) {
        return status(*f), true;
    }
    auto& q = w.queues[s->id];
    // With eight buffers waiting, the ninth is refused here, before a sequence number is taken, so
    // a refusal leaves no gap in the numbering.
    if (q.size() >= kSinkQueueCapacity) return status(cm::kSimpleQueueError_QueueIsFull), true;
    // The counter belongs to the stream, not the writer: if one writer gets 4, the next enqueue by
    // another gets 5.
    const std::uint64_t sequence = s->nextSequence++;
    q.push_back(Buffer{sequence, std::move(surface), m.sample});
    // Sent before serveParked, which may deliver this very buffer: the writer is told its sequence
    // number before the BufferTaken that names it.
    status(0, sequence);
    serveParked(from, s->id);
    return true;
}

// The writer takes back its own oldest buffer. No BufferTaken follows, as the reply carries the
// sequence number; an empty queue gives status 0 and sequence 0.
bool SinkQueues::dequeue(PeerId from, const proto::Dequeue& m) {
    ObjectTable::Stream* s = objects_.stream(m.stream);
    if (s == nullptr || !s->sink()) {
        reply(from,
              proto::encode(proto::Dequeued{m.request, cmio::kCMIOHardwareBadStreamError, 0}));
        return true;
    }
    peers_.at(from);
    Writer& w = writers_[from];
    std::uint64_t seq = 0;
    auto it = w.queues.find(s->id);
    if (it != w.queues.end() && !it->second.empty()) {
        seq = it->second.front().sequence;
        it->second.pop_front();
    }
    reply(from, proto::encode(proto::Dequeued{m.request, 0, seq}));
    return true;
}

// False, with no reply, when the caller does not provide this sink stream. Otherwise the request
// is sent to the ring, served from the queue, or parked until the writer enqueues, in that order.
bool SinkQueues::consume(PeerId from, const proto::Consume& m) {
    ObjectTable::Stream* s = objects_.stream(m.stream);
    if (s == nullptr || s->provider != from || !s->sink()) return false;
    const PeerId writer = peers_.byClientID(m.client);
    if (writer == 0 || ctx_.peer(writer) == nullptr) {
        replyConsume(from, m.request, cmio::kCMIOHardwareBadObjectError);  // that client is gone
        return true;
    }
    if (rings_.has(writer, s->id)) {
        replyConsume(from, m.request, hostos::ipc::ring::kConsumeInRing);
        return true;
    }
    // Buffers and parked requests do not pile up together: a request is parked only on an empty
    // queue, and enqueue serves parked requests straight after adding a buffer.
    Writer& w = writers_[writer];
    if (!w.queues[s->id].empty()) {
        deliver(from, m.request, writer, s->id);
        return true;
    }
    auto& parked = w.parked[s->id];
    // The limit counts requests for this writer and stream. Sixteen may wait; the seventeenth
    // fails at once instead of growing the list.
    if (parked.size() >= kParkedConsumes) {
        replyConsume(from, m.request, cmio::kCMIOHardwareIllegalOperationError);
        return true;
    }
    parked.push_back({from, m.request});
    return true;
}

// Counts the notification on the stream and sends no reply. The caller must be the stream's
// provider.
bool SinkQueues::notifyOutput(PeerId from, const proto::NotifyOutput& m) {
    ObjectTable::Stream* s = objects_.stream(m.stream);
    if (s == nullptr || s->provider != from || !s->sink()) return false;
    ++s->notified;
    return true;
}

// An answer that carries no buffer: an error, or kConsumeInRing to point the extension at the
// ring.
void SinkQueues::replyConsume(PeerId extension, std::uint32_t request, std::int32_t status) {
    proto::Consumed c;
    c.request = request;
    c.status = status;
    reply(extension, proto::encode(c));
}

// The queue must not be empty, since front is read unchecked; consume and serveParked both test
// this before calling.
void SinkQueues::deliver(PeerId extension, std::uint32_t request, PeerId writer,
                         ObjectID streamID) {
    auto& q = writers_[writer].queues[streamID];
    Buffer b = std::move(q.front());
    q.pop_front();
    proto::Consumed c;
    c.request = request;
    c.sequence = b.sequence;
    // Read after the pop, so it tells of what remains: with two buffers queued, the first answer
    // says true and the second false.
    c.hasMore = !q.empty();
    c.hasSample = true;
    ipc::UniqueFd fd;
    c.sample = surfaces_.outgoing(extension, b.surface, b.sample, &fd);
    ipc::Message msg = proto::encode(c);
    if (fd) msg.fds.push_back(std::move(fd));
    // The registry records the delivery only if the send succeeded. The BufferTaken below goes out
    // either way, because the buffer has already left the queue.
    if (ctx_.send(extension, std::move(msg), Delivery::Reliable)) {
        surfaces_.delivered(extension, b.surface, c.sample.hasFd);
    }
    // The buffer left the writer's queue: its removal is what the writer waits for.
    reply(writer, proto::encode(proto::BufferTaken{streamID, b.sequence}));
}

// Pairs the oldest parked request with the oldest buffer until either side runs out.
void SinkQueues::serveParked(PeerId writer, ObjectID streamID) {
    for (;;) {
        // Every lookup is repeated each round, so no iterator or reference has to stay valid
        // across deliver, which sends messages.
        auto wit = writers_.find(writer);
        if (wit == writers_.end()) return;
        Writer& w = wit->second;
        auto pit = w.parked.find(streamID);
        auto qit = w.queues.find(streamID);
        if (pit == w.parked.end() || pit->second.empty() || qit == w.queues.end() ||
            qit->second.empty()) {
            return;
        }
        ParkedConsume pc = pit->second.front();
        pit->second.pop_front();
        // A request whose extension has gone is discarded without using up a buffer, which stays
        // for the next parked request.
        if (ctx_.peer(pc.extension) == nullptr) continue;
        deliver(pc.extension, pc.request, writer, streamID);
    }
}

// Parked requests are dropped unanswered, since the provider that made them is gone. The writers'
// own entries stay, as they may have other streams open.
void SinkQueues::streamsGone(const std::vector<ObjectID>& streams) {
    for (ObjectID id : streams) {
        for (auto& [peer, w] : writers_) {
            w.open.erase(id);
            w.queues.erase(id);
            w.parked.erase(id);
        }
    }
}

// Must run before peerGone, which erases the entry without answering parked consumes. Buffers in
// rings are not counted here; SinkRings::writerGone counts those.
void SinkQueues::writerGone(PeerId writer) {
    auto it = writers_.find(writer);
    if (it == writers_.end()) return;
    Writer& w = it->second;
    std::size_t dropped = 0;
    for (auto& [sid, q] : w.queues) dropped += q.size();
    w.queues.clear();
    if (dropped != 0) {
        ctx_.log("dropped " + std::to_string(dropped) + " queued buffer(s) of departed " +
                 peers_.who(writer));
    }
    // Moved out before the replies are sent, so the loop walks a local map that nothing else can
    // change.
    auto parked = std::move(w.parked);
    w.parked.clear();
    for (auto& [sid, consumes] : parked) {
        for (const ParkedConsume& pc : consumes) {
            replyConsume(pc.extension, pc.request, cmio::kCMIOHardwareBadObjectError);
        }
    }
}

void SinkQueues::peerGone(PeerId peer) {
    auto it = writers_.find(peer);
    if (it == writers_.end()) return;
    // Taken out of the map before it is destroyed, so that surfaces its queues held find no trace
    // of this peer.
    Writer dying = std::move(it->second);
    writers_.erase(it);
}

}  // namespace hostosd
