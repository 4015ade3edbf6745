// The camera host's sink queues: per writer and sink stream, the buffers a client enqueued and the
// extension has not taken yet, and the extension's consume requests that wait for a writer's next
// buffer. A buffer leaving a writer's queue is what the writer waits for (BufferTaken). Opening a
// queue is here too: a writer must open its queue before it enqueues; a reader's queue is the
// library's own, of which only the capacity is told. A writer's queue may run in a sink ring
// instead (SinkRings, made once the queue is open and the extension started the stream for the
// writer): the extension's consumes of it are then answered
// with hostos::ipc::ring::kConsumeInRing, for its library to take from the ring.
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "HostCalls.h"
#include "ObjectTable.h"
#include "PeerTable.h"
#include "Service.h"
#include "SinkRings.h"
#include "SurfaceRegistry.h"
#include "TestHooks.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

class SinkQueues {
  public:
    // Per writer and stream: buffers waiting for the extension to take them.
    static constexpr std::size_t kSinkQueueCapacity = 8;
    // The capacity the library gives a reader's local queue (reported in QueueInfo).
    static constexpr std::uint32_t kReaderQueueCapacity = 8;
    // Consume requests one extension may park per writer and stream.
    static constexpr std::size_t kParkedConsumes = 16;

    SinkQueues(DaemonContext& context, ObjectTable& objects, PeerTable& peers, HostCalls& calls,
               SurfaceRegistry& surfaces, SinkRings& rings)
        : ctx_(context),
          objects_(objects),
          peers_(peers),
          calls_(calls),
          surfaces_(surfaces),
          rings_(rings) {}
    void setTestHooks(const TestHooks* hooks) { hooks_ = hooks; }

    // Client requests.
    bool open(PeerId from, const hostos::ipc::proto::QueueOpen& m);
    bool enqueue(PeerId from, hostos::ipc::proto::Enqueue& m, ipc::Message& raw);
    bool dequeue(PeerId from, const hostos::ipc::proto::Dequeue& m);
    // The writer's start of the stream succeeded: its queue, once open and empty, moves into a
    // ring (the extension having authorised this writer).
    void started(PeerId writer, ObjectID stream);
    // Extension requests.
    bool consume(PeerId from, const hostos::ipc::proto::Consume& m);
    bool notifyOutput(PeerId from, const hostos::ipc::proto::NotifyOutput& m);

    // The streams went with their provider: their queues and parked requests go too.
    void streamsGone(const std::vector<ObjectID>& streams);
    // The writer went: its buffers are dropped, and the consumes waiting for them fail.
    void writerGone(PeerId writer);
    void peerGone(PeerId peer);

  private:
    struct Buffer {
        std::uint64_t sequence = 0;
        SurfaceRegistry::Hold surface;
        hostos::ipc::proto::Sample sample;  // geometry and timing as the writer sent them
    };
    struct ParkedConsume {
        PeerId extension = 0;
        std::uint32_t request = 0;
    };
    struct Writer {
        std::set<ObjectID> open;
        std::map<ObjectID, std::deque<Buffer>> queues;
        std::map<ObjectID, std::deque<ParkedConsume>> parked;  // consumes waiting for its buffers
    };

    void serveParked(PeerId writer, ObjectID stream);
    void ringFor(PeerId writer, ObjectTable::Stream& stream);
    void deliver(PeerId extension, std::uint32_t request, PeerId writer, ObjectID stream);
    void replyConsume(PeerId extension, std::uint32_t request, std::int32_t status);
    void reply(PeerId to, ipc::Message m) { ctx_.send(to, std::move(m), Delivery::Reliable); }

    DaemonContext& ctx_;
    ObjectTable& objects_;
    PeerTable& peers_;
    HostCalls& calls_;
    SurfaceRegistry& surfaces_;
    SinkRings& rings_;
    const TestHooks* hooks_ = nullptr;
    std::map<PeerId, Writer> writers_;
};

}  // namespace hostosd
