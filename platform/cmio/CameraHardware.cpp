// The camera hardware interface, client side: properties, buffer queues and stream starts, each
// answered by the daemon.
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "DaemonConnection.h"
#include "SinkRing.h"
#include "hostos/cmio.h"

namespace cmio {

namespace detail {

namespace {

// A stream's buffer queue in this process. Sink stream: the buffers this process enqueued that the
// extension has not taken yet (each taken one leaves and fires the callback). Source stream: the
// frames the daemon delivered, at most `capacity`, the oldest dropped first. A sink queue the
// daemon gave a ring (RingOpened) enqueues into it, and hears takes from it, with no message.
//
// Any thread; state guarded by mutex_. The callback runs on a platform thread (the connection's
// reader thread or the ring's), never under mutex_; once setCallback(null) returns (off those
// threads) it runs no more.
class StreamQueue final : public cm::SimpleQueueObject,
                          public std::enable_shared_from_this<StreamQueue> {
  public:
    // The queue holds its connection weakly, so an application that keeps a queue does not keep
    // the connection alive. Each operation locks the pointer anew and takes a failure to mean that
    // the daemon is gone.
    StreamQueue(std::weak_ptr<DaemonConnection> connection, ObjectID stream, bool sink,
                std::int32_t capacity)
        : connection_(std::move(connection)), stream_(stream), sink_(sink), capacity_(capacity) {}

    std::int32_t count() const override {
        std::lock_guard lock(mutex_);
        return static_cast<std::int32_t>(items_.size());
    }
    std::int32_t capacity() const override { return capacity_; }

    cm::OSStatus enqueue(cm::SampleBuffer element) override {
        if (!element) return cm::kSimpleQueueError_RequiredParameterMissing;
        if (!sink_)
            return kCMIOHardwareIllegalOperationError;  // the platform fills a reader's queue
        // The local shared pointer keeps the connection alive for the whole call. A queue can also
        // be dead while its connection lives, when the daemon has said that the stream is gone, so
        // both are tested.
        auto connection = connection_.lock();
        if (!connection || dead()) return kCMIOHardwareNotRunningError;
        if (auto ring = ringOf()) return enqueueInRing(ring, element, *connection);
        const std::uint32_t request = connection->nextRequest();
        proto::Enqueue e;
        e.request = request;
        e.stream = stream_;
        auto reply = connection->call(
            [&](ipc::Message& m, SurfaceSender& surfaces) {
                if (!surfaces.encode(element, e.sample, m)) return false;
                // proto::encode builds a whole new message, so the descriptors already put into
                // m.fds are set aside and given to the new one; otherwise the assignment would
                // drop them.
                std::vector<ipc::UniqueFd> fds = std::move(m.fds);
                m = proto::encode(e);
                m.fds = std::move(fds);
                return true;
            },
            request, proto::Enqueued::kType,
            // On the reader thread, before the extension's take of it can be seen.
            [self = shared_from_this(), element](ipc::Message& r) {
                auto ok = proto::decode<proto::Enqueued>(r);
                if (!ok || ok->status != 0) return;
                std::lock_guard lock(self->mutex_);
                // BufferTaken will name the buffer by this sequence. Without the entry, take would
                // find nothing and the callback would not fire. A refused buffer is not recorded,
                // so it does not count as waiting.
                self->items_.emplace_back(ok->sequence, element);
            });
        if (!reply) return kCMIOHardwareNotRunningError;
        auto enqueued = proto::decode<proto::Enqueued>(*reply);
        return enqueued ? enqueued->status : kCMIOHardwareUnspecifiedError;
    }

    // A source queue just hands over its oldest frame. A sink queue withdraws a buffer it enqueued
    // earlier: the ring or the daemon chooses the sequence, and the entry recorded under it is
    // returned.
    cm::SampleBuffer dequeue() override {
        if (!sink_) return popFront();
        auto connection = connection_.lock();
        if (!connection || dead()) return popFront();  // nobody can take them any more
        if (auto ring = ringOf()) {
            // Sequence 0 stands for nothing to withdraw, which the caller sees as an empty queue.
            // The message path below follows the same rule.
            const std::uint64_t sequence = ring->withdraw();
            return sequence != 0 ? take(sequence) : nullptr;
        }
        const std::uint32_t request = connection->nextRequest();
        // Shared with the reply handler, which holds its own reference, so the handler never
        // writes to a variable of a call that has already returned.
        auto taken = std::make_shared<cm::SampleBuffer>();
        auto reply = connection->call(proto::encode(proto::Dequeue{request, stream_}), request,
                                      proto::Dequeued::kType,
                                      [self = shared_from_this(), taken](ipc::Message& r) {
                                          auto d = proto::decode<proto::Dequeued>(r);
                                          if (d && d->status == 0 && d->sequence != 0) {
                                              *taken = self->take(d->sequence);
                                          }
                                      });
        // Without a reply the buffers are given back from this side, oldest first, as for a dead
        // queue.
        if (!reply) return popFront();
        return std::move(*taken);
    }

    // Procedure and refCon change together under the lock, so fire never pairs a new procedure
    // with an old refCon.
    void setCallback(DeviceStreamQueueAlteredProc proc, void* refCon, bool onReader) {
        std::unique_lock lock(mutex_);
        proc_ = proc;
        refCon_ = refCon;
        // Clearing the callback waits for the calls still running, so the caller may then free
        // what refCon points to. On a thread that runs callbacks the wait is skipped: a callback
        // that clears itself would wait for its own count in firing_ to fall.
        if (proc == nullptr && !onReader) idle_.wait(lock, [&] { return firing_ == 0; });
    }

    // Reader thread: the daemon made a ring for this queue (a fresh one replaces the old).
    void adoptRing(const proto::RingOpened& opened, RingMemory memory) {
        // The queue owns the ring and the ring owns this function. A strong pointer here would
        // close a cycle, and neither would ever be destroyed.
        std::weak_ptr<StreamQueue> weak = shared_from_this();
        auto ring = std::make_shared<WriterRing>(opened.ring, stream_, opened.firstSequence,
                                                 std::move(memory), connection_,
                                                 [weak](std::uint64_t sequence) {
                                                     if (auto self = weak.lock())
                                                         self->bufferTaken(sequence);
                                                 });
        std::shared_ptr<WriterRing> old;
        {
            std::lock_guard lock(mutex_);
            // A ring that comes after markDead is dropped, so a dead queue never holds one. The
            // new ring was declared before the lock, so it too is destroyed after the unlock.
            if (dead_) return;
            old = std::exchange(ring_, std::move(ring));
        }
        // `old` goes here, outside the lock: its last takes are told as it ends.
    }

    // Reader thread or the ring's.
    void bufferTaken(std::uint64_t sequence) {
        // Fires only when the entry was still there. A sequence told twice, or one that dequeue
        // has already withdrawn, causes no callback.
        if (take(sequence)) fire();
    }
    void frameArrived(cm::SampleBuffer frame) {
        std::vector<cm::SampleBuffer> dropped;  // given back to the daemon outside the lock
        {
            std::lock_guard lock(mutex_);
            // Makes room before adding: with capacity 3 and three frames waiting, one is dropped
            // and the new one brings the count back to 3. The capacity must not be 0, for the loop
            // would then go on with an empty deque; streamCopyBufferQueue returns before making
            // such a queue.
            while (items_.size() >= static_cast<std::size_t>(capacity_)) {
                dropped.push_back(std::move(items_.front().second));
                items_.pop_front();
            }
            // Frames in a source queue are only taken from the front, so they need no sequence and
            // carry 0.
            items_.emplace_back(0, std::move(frame));
        }
        // Lets the dropped frames go before the callback runs, which may take long.
        dropped.clear();
        fire();
    }
    // Copies the callback under the lock and calls it without, so that it may enqueue, dequeue or
    // set another callback on this queue without a deadlock.
    void fire() {
        DeviceStreamQueueAlteredProc proc;
        void* refCon;
        {
            std::lock_guard lock(mutex_);
            proc = proc_;
            refCon = refCon_;
            if (proc == nullptr) return;
            // Counted under the same lock that read proc_. A concurrent setCallback(null)
            // therefore either sees this call and waits for it, or comes first and leaves a null
            // procedure here.
            ++firing_;
        }
        proc(stream_, nullptr, refCon);
        std::lock_guard lock(mutex_);
        --firing_;
        idle_.notify_all();
    }
    void markDead() {
        // Declared outside the locked block, so the ring ends after the unlock. Its last takes
        // come back through bufferTaken, which locks mutex_ again.
        std::shared_ptr<WriterRing> ring;
        {
            std::lock_guard lock(mutex_);
            dead_ = true;
            ring = std::move(ring_);
        }
    }

  private:
    // Returns a shared copy, so a ring in use stays alive even when adoptRing or markDead removes
    // it from the queue meanwhile.
    std::shared_ptr<WriterRing> ringOf() const {
        std::lock_guard lock(mutex_);
        return ring_;
    }
    OSStatus enqueueInRing(std::shared_ptr<WriterRing> ring, const cm::SampleBuffer& element,
                           DaemonConnection& connection) {
        // At most two tries: the present ring and, when that one asks for renewal, its
        // replacement. If the replacement asks as well, the loop ends and the call fails with an
        // unspecified error.
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool renew = false;
            const OSStatus status = ring->enqueue(
                element,
                [&](std::uint64_t sequence) {
                    // Records the buffer under the sequence the ring gave it, for bufferTaken to
                    // find. Since this locks mutex_, the ring's enqueue must be called without it.
                    std::lock_guard lock(mutex_);
                    items_.emplace_back(sequence, element);
                },
                &renew);
            // Without a request for renewal the ring's status is final, be it success or an error.
            if (!renew) return status;
            // Its slots ran out: a fresh ring comes (RingOpened) before the answer.
            const std::uint32_t request = connection.nextRequest();
            auto reply = connection.call(proto::encode(proto::RingRenew{request, stream_}), request,
                                         proto::Status::kType);
            if (!reply) return kCMIOHardwareNotRunningError;
            auto s = proto::decode<proto::Status>(*reply);
            if (!s) return kCMIOHardwareUnspecifiedError;
            if (s->status != 0) return s->status;
            std::shared_ptr<WriterRing> fresh = ringOf();
            // The daemon reported success, yet no new ring was adopted, for instance because its
            // memory could not be. Trying the used-up ring again would gain nothing. The
            // comparison is sound because ring still holds the old object, so its address cannot
            // have been reused.
            if (!fresh || fresh == ring) return kCMIOHardwareUnspecifiedError;
            ring = std::move(fresh);
        }
        return kCMIOHardwareUnspecifiedError;
    }
    bool dead() const {
        std::lock_guard lock(mutex_);
        return dead_;
    }
    // Removes the entry with this sequence wherever it stands, or returns null when there is none.
    // Search and removal share one lock, so of two threads asking for the same sequence only one
    // gets the buffer.
    cm::SampleBuffer take(std::uint64_t sequence) {
        std::lock_guard lock(mutex_);
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->first == sequence) {
                cm::SampleBuffer b = std::move(it->second);
                items_.erase(it);
                return b;
            }
        }
        return nullptr;
    }
    // Takes the oldest entry and ignores its sequence, so it suits source frames and the leftovers
    // of a sink queue that nobody reads any more.
    cm::SampleBuffer popFront() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return nullptr;
        cm::SampleBuffer b = std::move(items_.front().second);
        items_.pop_front();
        return b;
    }

    const std::weak_ptr<DaemonConnection> connection_;
    const ObjectID stream_;
    const bool sink_;
    const std::int32_t capacity_;
    mutable std::mutex mutex_;
    // Signalled by fire after each callback returns; setCallback waits on it for firing_ to reach
    // 0.
    std::condition_variable idle_;
    // Oldest first. The number is the sequence of a sink buffer, or 0 for a delivered frame.
    std::deque<std::pair<std::uint64_t, cm::SampleBuffer>> items_;  // guarded by mutex_
    DeviceStreamQueueAlteredProc proc_ = nullptr;                   // guarded by mutex_
    void* refCon_ = nullptr;                                        // guarded by mutex_
    // Callback calls under way at this moment; the reader thread and a ring's thread may both be
    // in one.
    int firing_ = 0;                                                // guarded by mutex_
    // Never set back to false: a stream opened again after its queue died gets a new StreamQueue.
    bool dead_ = false;                                             // guarded by mutex_
    // Null while the queue works by messages, and after markDead.
    std::shared_ptr<WriterRing> ring_;                              // guarded by mutex_
};

// The queues of this process, for the connection they were opened on.
// The client side's queues, and the listener of the client events the daemon sends (reader thread).
struct Queues final : DaemonConnection::Listener {
    // Where both locks are needed this one comes first, then a queue's mutex_, as when stale
    // queues are marked dead. No queue method may take it while holding mutex_.
    std::mutex mutex;
    // Serves only to tell connections apart and is never dereferenced, as nothing here keeps the
    // connection alive.
    const DaemonConnection* connection = nullptr;               // guarded by mutex
    // One queue for each stream; opening the same stream again finds the same object.
    std::map<ObjectID, std::shared_ptr<StreamQueue>> byStream;  // guarded by mutex
    // Rings that came before their queue was made (the daemon sends one before QueueInfo).
    std::map<ObjectID, std::pair<proto::RingOpened, std::shared_ptr<RingMemory>>>
        pendingRings;  // guarded by mutex

    static Queues& instance() {
        // The static's initialiser runs once even when several threads arrive together, so the
        // listener is registered a single time.
        static Queues* q = [] {
            auto* made = new Queues();  // used by reader threads until the process ends
            DaemonConnection::listen(proto::kClientEvents, made);
            return made;
        }();
        return *q;
    }
    void event(DaemonConnection& connection, ipc::Message& m) override;
    void connectionLost(DaemonConnection& connection) override;
    void tableFrame(DaemonConnection& from, std::uint32_t stream, cm::SampleBuffer frame) override {
        if (auto q = find(from, stream)) q->frameArrived(std::move(frame));
    }
    // Returns null for a connection other than the current one, because an identifier from one
    // connection need not name the same stream on another. The lock is released on return, so
    // callers use the queue, and run its callback, without it.
    std::shared_ptr<StreamQueue> find(const DaemonConnection& c, ObjectID stream) {
        std::lock_guard lock(mutex);
        if (connection != &c) return nullptr;
        auto it = byStream.find(stream);
        return it == byStream.end() ? nullptr : it->second;
    }
};

// The connection, with the client side listening to its events before the first request.
std::shared_ptr<DaemonConnection> clientConnection() {
    Queues::instance();
    return DaemonConnection::get();
}

// Carries either a failure found on this side or the daemon's own status. Callers test the status
// before they look at kind and data.
struct PropertyReply {
    OSStatus status;
    std::uint8_t kind = 0;
    std::string data;
};

// Callers must have checked address for null. No connection and no reply both become "not
// running", a reply that does not decode becomes "unspecified", and otherwise the daemon's status
// is passed on.
PropertyReply fetch(ObjectID objectID, const ObjectPropertyAddress* address) {
    auto connection = clientConnection();
    if (!connection) return {kCMIOHardwareNotRunningError, 0, {}};
    const std::uint32_t request = connection->nextRequest();
    auto reply =
        connection->call(proto::encode(proto::PropertyGet{request, objectID, address->mSelector,
                                                          address->mScope, address->mElement}),
                         request, proto::PropertyValue::kType);
    if (!reply) return {kCMIOHardwareNotRunningError, 0, {}};
    auto v = proto::decode<proto::PropertyValue>(*reply);
    if (!v) return {kCMIOHardwareUnspecifiedError, 0, {}};
    return {v->status, v->kind, std::move(v->data)};
}

// The request number must be the one encoded in the message, since the reply is matched by it.
OSStatus statusCall(ipc::Message m, std::uint32_t request,
                    const std::shared_ptr<DaemonConnection>& connection) {
    auto reply = connection->call(std::move(m), request, proto::Status::kType);
    if (!reply) return kCMIOHardwareNotRunningError;
    auto s = proto::decode<proto::Status>(*reply);
    return s ? s->status : kCMIOHardwareUnspecifiedError;
}

}  // namespace

// The events the daemon sends a client, each with its handler below.
constexpr bool clientEvent(const proto::MessageInfo& m) {
    // Evaluated at compile time to choose the messages that event visits. A type in the client
    // range still does not count unless it travels from the daemon to the client.
    return proto::kClientEvents.contains(m.type) && m.direction == proto::Direction::DaemonToClient;
}

void Queues::event(DaemonConnection& from, ipc::Message& m) {
    Queues& queues = *this;
    proto::visit(proto::MessagesWhere<clientEvent>{}, m,
                 proto::Handlers{
                     [&](proto::BufferTaken& taken) {
                         if (auto q = queues.find(from, taken.stream))
                             q->bufferTaken(taken.sequence);
                         return true;
                     },
                     [&](proto::RingOpened& opened) {
                         auto memory = RingMemory::adopt(m.fds, true);
                         if (!memory) return true;  // the queue goes on over messages
                         std::shared_ptr<StreamQueue> q;
                         {
                             std::lock_guard lock(queues.mutex);
                             // A ring can be the first thing heard on a new connection, before
                             // streamCopyBufferQueue has switched the tables over. Without the
                             // switch here, that function would find the old connection still
                             // noted and clear the ring just filed.
                             if (queues.connection != &from) {
                                 for (auto& [id, old] : queues.byStream) old->markDead();
                                 queues.byStream.clear();
                                 queues.pendingRings.clear();
                                 queues.connection = &from;
                             }
                             auto it = queues.byStream.find(opened.stream);
                             if (it == queues.byStream.end()) {
                                 // Kept until streamCopyBufferQueue makes the queue and collects
                                 // it. A second ring for the same stream replaces the first.
                                 queues.pendingRings[opened.stream] = {
                                     opened, std::make_shared<RingMemory>(std::move(*memory))};
                                 return true;
                             }
                             q = it->second;
                         }
                         // Called after the unlock, because replacing a ring can run the
                         // application's callback, and that may open a queue and so need
                         // queues.mutex.
                         q->adoptRing(opened, std::move(*memory));
                         return true;
                     },
                     [&](proto::QueueAltered& altered) {
                         // Only the callback runs; the entries of the queue stay as they are.
                         if (auto q = queues.find(from, altered.stream)) q->fire();
                         return true;
                     },
                     [&](proto::Frame& frame) {
                         // Decoded even without a queue, so that the surface it may bring is held
                         // for later frames.
                         cm::SampleBuffer buffer = from.sampleFromWire(frame.sample, m);
                         if (!buffer) return true;
                         if (auto q = queues.find(from, frame.stream))
                             q->frameArrived(std::move(buffer));
                         return true;
                     },
                     [&](proto::FrameTableOpen& open) {
                         from.openFrameTable(open, m);
                         return true;
                     },
                     [&](proto::FrameTableClosed& closed) {
                         from.closeFrameTable(closed.stream);
                         return true;
                     },
                     [&](proto::FrameSurface& surface) {
                         // Keeps the surface on the connection; no queue changes and no callback
                         // runs.
                         from.keepSurface(surface.sample, m);
                         return true;
                     },
                     [&](proto::ObjectsGone& gone) {
                         // Frame tables belong to the connection that sent the event, so they are
                         // closed even when the queues here belong to another one.
                         for (ObjectID id : gone.objects) from.closeFrameTable(id);
                         std::vector<std::shared_ptr<StreamQueue>> dead;
                         {
                             std::lock_guard lock(queues.mutex);
                             if (queues.connection != &from) return true;
                             for (ObjectID id : gone.objects) {
                                 auto it = queues.byStream.find(id);
                                 if (it == queues.byStream.end()) continue;
                                 // Collected here and marked dead after the unlock, since ending a
                                 // ring can run the application's callback.
                                 dead.push_back(it->second);
                                 queues.byStream.erase(it);
                             }
                         }
                         // An application may still hold such a queue: enqueue then reports "not
                         // running", while dequeue hands out what is left until the queue is
                         // empty.
                         for (auto& q : dead) q->markDead();
                         return true;
                     },
                 });
}

void Queues::connectionLost(DaemonConnection& from) {
    Queues& queues = *this;
    std::map<ObjectID, std::shared_ptr<StreamQueue>> dead;
    {
        std::lock_guard lock(queues.mutex);
        // The loss of an earlier connection must not touch queues that already belong to its
        // successor.
        if (queues.connection != &from) return;
        // Empties the table in one step, so the queues can be marked dead below without the lock.
        dead.swap(queues.byStream);
        queues.pendingRings.clear();
        // Forgotten at once, so that a later connection that happens to get the same address is
        // not taken for this one.
        queues.connection = nullptr;
    }
    for (auto& [id, q] : dead) q->markDead();
}

}  // namespace detail

using namespace detail;

// Fetches the whole value just to measure it, so asking for the size and then for the data costs
// two requests, and the value may change in between. A string counts as one reference: 8 bytes on
// a 64-bit system, however long the text.
OSStatus objectGetPropertyDataSize(ObjectID objectID, const ObjectPropertyAddress* address,
                                   std::uint32_t, const void*, std::uint32_t* dataSize) {
    if (address == nullptr || dataSize == nullptr) return kCMIOHardwareIllegalOperationError;
    PropertyReply r = fetch(objectID, address);
    if (r.status != 0) return r.status;
    *dataSize = r.kind == proto::PropertyValue::kString ? std::uint32_t(sizeof(cf::StringRef))
                                                        : std::uint32_t(r.data.size());
    return kCMIOHardwareNoError;
}

OSStatus objectGetPropertyData(ObjectID objectID, const ObjectPropertyAddress* address,
                               std::uint32_t, const void*, std::uint32_t dataSize,
                               std::uint32_t* dataUsed, void* data) {
    if (address == nullptr || data == nullptr) return kCMIOHardwareIllegalOperationError;
    PropertyReply r = fetch(objectID, address);
    if (r.status != 0) return r.status;
    std::uint32_t used = 0;
    switch (r.kind) {
        case proto::PropertyValue::kString: {
            // Tested before the reference is made, so a buffer that is too small leaks no retained
            // string.
            if (dataSize < sizeof(cf::StringRef)) return kCMIOHardwareBadPropertySizeError;
            // The caller receives a retained reference and has to release it.
            cf::StringRef ref = cf::String(r.data).retainedRef();
            std::memcpy(data, &ref, sizeof ref);
            used = sizeof ref;
            break;
        }
        // A short buffer is no error for a list. With 4-byte identifiers, room for 10 bytes and 12
        // bytes of data, 10 / 4 * 4 gives 8: two identifiers are copied and dataUsed says 8.
        case proto::PropertyValue::kObjectList: {
            // As many whole identifiers as the buffer holds.
            used = std::min<std::uint32_t>(dataSize / sizeof(ObjectID) * sizeof(ObjectID),
                                           std::uint32_t(r.data.size()));
            std::memcpy(data, r.data.data(), used);
            break;
        }
        default:
            // Any other kind is copied whole or not at all, as part of a number or structure would
            // be useless.
            if (dataSize < r.data.size()) return kCMIOHardwareBadPropertySizeError;
            std::memcpy(data, r.data.data(), r.data.size());
            used = std::uint32_t(r.data.size());
            break;
    }
    // Written only on success; a caller that does not need the size may pass null.
    if (dataUsed != nullptr) *dataUsed = used;
    return kCMIOHardwareNoError;
}

OSStatus objectSetPropertyData(ObjectID objectID, const ObjectPropertyAddress* address,
                               std::uint32_t, const void*, std::uint32_t dataSize,
                               const void* data) {
    // Null data is accepted together with size 0, which sets an empty value.
    if (address == nullptr || (data == nullptr && dataSize != 0))
        return kCMIOHardwareIllegalOperationError;
    // Refused here, before a connection is sought or a message is built.
    if (dataSize > proto::kMaxPropertyData) return kCMIOHardwareBadPropertySizeError;
    auto connection = clientConnection();
    if (!connection) return kCMIOHardwareNotRunningError;
    const std::uint32_t request = connection->nextRequest();
    // The value is built from pointer and length, so zero bytes inside it are kept.
    proto::PropertySet set{
        request,         objectID,          address->mSelector,
        address->mScope, address->mElement, std::string(static_cast<const char*>(data), dataSize)};
    return statusCall(proto::encode(set), request, connection);
}

// Asks the daemon to open the queue, then finds or makes the local StreamQueue, gives it a ring
// that came early, and sets the callback last. Frames that arrive before the callback is set wait
// in the queue but do not fire it afterwards.
OSStatus streamCopyBufferQueue(ObjectID streamID, DeviceStreamQueueAlteredProc queueAlteredProc,
                               void* queueAlteredRefCon, cm::SimpleQueue* queue) {
    if (queue == nullptr) return kCMIOHardwareIllegalOperationError;
    auto connection = clientConnection();
    if (!connection) return kCMIOHardwareNotRunningError;
    const std::uint32_t request = connection->nextRequest();
    auto reply = connection->call(proto::encode(proto::QueueOpen{request, streamID}), request,
                                  proto::QueueInfo::kType);
    if (!reply) return kCMIOHardwareNotRunningError;
    auto info = proto::decode<proto::QueueInfo>(*reply);
    if (!info) return kCMIOHardwareUnspecifiedError;
    if (info->status != 0) return info->status;
    // Capacity 0 comes only from a test extension's fault: success without a queue.
    if (info->capacity == 0) return kCMIOHardwareNoError;
    // Bounds the frames a source queue can hold in this process and keeps the cast to a signed
    // number below exact.
    if (info->capacity > 1024) return kCMIOHardwareUnspecifiedError;

    Queues& queues = Queues::instance();
    std::shared_ptr<StreamQueue> q;
    std::optional<std::pair<proto::RingOpened, std::shared_ptr<RingMemory>>> ring;
    {
        std::lock_guard lock(queues.mutex);
        // The same switch as in the RingOpened handler; whichever runs first on a new connection
        // does it, and the other finds the pointer already equal.
        if (queues.connection != connection.get()) {
            for (auto& [id, old] : queues.byStream) old->markDead();
            queues.byStream.clear();
            queues.pendingRings.clear();
            queues.connection = connection.get();
        }
        // Taken out under the lock but adopted after it, for the reason given at the event
        // handler.
        if (auto it = queues.pendingRings.find(streamID); it != queues.pendingRings.end()) {
            ring = std::move(it->second);
            queues.pendingRings.erase(it);
        }
        // A missing stream gets an empty slot, filled just below. An existing queue is reused with
        // its entries and its first capacity and direction; only the callback is replaced by the
        // new caller's.
        auto& slot = queues.byStream[streamID];
        if (!slot) {
            slot = std::make_shared<StreamQueue>(connection, streamID,
                                                 info->direction == proto::ClientDirection::Writes,
                                                 static_cast<std::int32_t>(info->capacity));
        }
        q = slot;
    }
    if (ring) q->adoptRing(ring->first, std::move(*ring->second));
    // A null procedure clears the callback and waits for running calls, except on the two kinds of
    // thread that run callbacks, where waiting could block for ever.
    q->setCallback(queueAlteredProc, queueAlteredRefCon,
                   connection->onReaderThread() || onRingThread());
    *queue = q;
    return kCMIOHardwareNoError;
}

// Returns the daemon's status. No count of starts is kept on this side, so each call sends a
// request of its own.
OSStatus deviceStartStream(ObjectID deviceID, ObjectID streamID) {
    auto connection = clientConnection();
    if (!connection) return kCMIOHardwareNotRunningError;
    const std::uint32_t request = connection->nextRequest();
    return statusCall(proto::encode(proto::StreamStart{request, deviceID, streamID}), request,
                      connection);
}

// Leaves the local queue alone: its entries and callback stay until the stream's object goes or
// the connection is lost or replaced.
OSStatus deviceStopStream(ObjectID deviceID, ObjectID streamID) {
    auto connection = clientConnection();
    if (!connection) return kCMIOHardwareNotRunningError;
    const std::uint32_t request = connection->nextRequest();
    return statusCall(proto::encode(proto::StreamStop{request, deviceID, streamID}), request,
                      connection);
}

}  // namespace cmio
