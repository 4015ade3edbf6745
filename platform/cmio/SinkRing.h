// The library's two ends of a sink ring (hostos_ipc/SinkRing.h): a writer's queue into a sink
// stream that runs in shared memory, so that enqueue and take cost no message.
//
// WriterRing: the writer's end, one per stream queue. enqueue and dequeue on any thread (one lock);
// a platform thread of its own waits on the camera's signal and reports each take (onTaken), never
// under the lock. The daemon binds its slots (RingBind); when they run out with nothing enqueued,
// the queue asks for a fresh ring (RingRenew).
//
// CameraRing: the camera's end, one per writer and sink stream. consume on any thread: an entry the
// writer already enqueued is taken at once and its completion posted to the client queue; a
// consume that waits for the writer completes on the ring's platform thread. Slots are named on the
// reader thread (bindSlot); close on the reader thread, after which the ring takes nothing more
// and the daemon hears RingDone.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DaemonConnection.h"
#include "hostos/cmio.h"
#include "hostos/cmio_extension.h"
#include "hostos_internal/surface_memory.h"
#include "hostos_ipc/SinkRing.h"

namespace cmio::detail {

namespace ring = hostos::ipc::ring;

// The ring's pages and eventfds as the daemon handed them over, checked: each page is a sealed
// memfd of the ring's size; the own page mapped read-write, the other's read-only.
struct RingMemory {
    hostos::UniqueMapping own, other;
    hostos::UniqueFD signal, wait;  // the eventfd this side signals, the one it waits on
    static std::optional<RingMemory> adopt(std::vector<hostos::UniqueFD>& fds, bool writer);
};

// Whether the calling thread is a ring's own (the queue-altered callback may run there).
bool onRingThread();

class WriterRing {
  public:
    using Taken = std::function<void(std::uint64_t sequence)>;
    WriterRing(std::uint64_t id, ObjectID stream, std::uint64_t firstSequence, RingMemory memory,
               std::weak_ptr<DaemonConnection> connection, Taken onTaken);
    ~WriterRing();
    WriterRing(const WriterRing&) = delete;
    WriterRing& operator=(const WriterRing&) = delete;

    // Enqueues the buffer: its surface bound to a slot first if it is none yet. `publish` runs
    // under the lock with the sequence just before the camera can see the entry. Needs a new ring
    // (*renew) when the slots ran out; the caller renews and tries again.
    OSStatus enqueue(const cm::SampleBuffer& buffer,
                     const std::function<void(std::uint64_t)>& publish, bool* renew);
    // Takes back the oldest entry the camera has not taken: its sequence, 0 for none.
    std::uint64_t withdraw();
    // Whether the camera has taken or skipped everything enqueued.
    bool empty() const;
    // The daemon's number for the ring.
    std::uint64_t id() const { return id_; }

  private:
    const ring::WriterPage& page() const;
    ring::WriterPage& mine();
    const ring::CameraPage& camera() const;
    void watch();
    // Tells each entry the camera settled since the last report (watcher thread, or the end).
    void report();

    const std::uint64_t id_;
    const ObjectID stream_;
    const std::uint64_t firstSequence_;
    RingMemory memory_;
    const std::weak_ptr<DaemonConnection> connection_;
    const Taken onTaken_;
    mutable std::mutex mutex_;
    struct Slot {
        std::weak_ptr<const cv::detail::SurfaceMemory> memory;
    };
    std::map<std::uint64_t, std::uint32_t> slotOf_;  // surface id -> slot; guarded by mutex_
    std::vector<Slot> slots_;                        // guarded by mutex_
    std::uint64_t head_ = 0;                         // guarded by mutex_
    std::uint64_t withdrawn_ = 0;                    // guarded by mutex_
    std::mutex reportMutex_;
    std::uint64_t reported_ = 0;  // entries settled as far as told; guarded by reportMutex_
    hostos::UniqueFD stop_;
    std::thread watcher_;
};

class CameraRing : public std::enable_shared_from_this<CameraRing> {
  public:
    using Completion = ExtensionStream::ConsumeCompletion;
    // `clientQueue` runs the completions of consumes served at once.
    CameraRing(std::uint64_t id, RingMemory memory, std::weak_ptr<DaemonConnection> connection,
               dispatch::Queue clientQueue);
    ~CameraRing();
    CameraRing(const CameraRing&) = delete;
    CameraRing& operator=(const CameraRing&) = delete;

    std::uint64_t id() const { return id_; }
    // Reader thread: the slot names this surface (the daemon's key) from now on.
    void bindSlot(std::uint32_t slot, std::uint64_t key, KeptSurface surface,
                  const proto::Sample& geometry);
    // Any thread: takes the next entry for the completion (moved from it), now or once the writer
    // enqueues; the completion never runs inside the call. False once closed, the completion left
    // to the caller.
    bool consume(Completion& completion);
    // Reader thread: nothing more is taken; the consumes waiting are handed back (to be made
    // otherwise) and the daemon hears RingDone.
    std::vector<Completion> close();

  private:
    const ring::WriterPage& writer() const;
    ring::CameraPage& mine();
    void run();
    struct Done {
        Completion completion;
        cm::SampleBuffer buffer;
        std::uint64_t sequence = 0;
        bool hasMore = false;
        OSStatus status = 0;
        std::uint32_t discontinuity = 0;
    };
    // Under mutex_: takes what the writer enqueued for the waiting consumes, and shows the camera's
    // tail to the writer (signalled_ says whether it moved).
    void serve(std::vector<Done>& done);
    // Outside mutex_: runs each completion.
    static void complete(std::vector<Done>& done);

    const std::uint64_t id_;
    RingMemory memory_;
    const std::weak_ptr<DaemonConnection> connection_;
    const dispatch::Queue clientQueue_;
    std::mutex mutex_;
    struct Bound {
        std::uint64_t key = 0;
        KeptSurface surface;
        proto::Sample geometry;
    };
    std::array<std::optional<Bound>, ring::kSlots> slots_;  // guarded by mutex_
    std::deque<Completion> waiting_;                        // guarded by mutex_
    std::uint64_t tail_ = 0;                                // guarded by mutex_
    bool closed_ = false;                                   // guarded by mutex_
    bool broken_ = false;     // guarded by mutex_: the writer's page made no sense
    bool signalled_ = false;  // guarded by mutex_: a take the writer has not been signalled of
    hostos::UniqueFD wake_;
    std::thread thread_;
};

}  // namespace cmio::detail
