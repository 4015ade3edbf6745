// The library's ends of a sink ring: the writer's enqueues and the camera's takes in shared memory.
#include "SinkRing.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace cmio::detail {

namespace {

constexpr const char* kErrorDomain = "hostos.camera-host";

thread_local bool tOnRing = false;

void signal(const hostos::UniqueFD& fd) {
    const std::uint64_t one = 1;
    (void)!::write(fd.get(), &one, sizeof one);
}
void drain(const hostos::UniqueFD& fd) {
    std::uint64_t count = 0;
    (void)!::read(fd.get(), &count, sizeof count);
}

ring::Time& storeTime(ring::Time& to, const cm::Time& t) {
    to.value.store(t.value, std::memory_order_relaxed);
    to.timescale.store(t.timescale, std::memory_order_relaxed);
    to.flags.store(t.flags, std::memory_order_relaxed);
    to.epoch.store(t.epoch, std::memory_order_relaxed);
    return to;
}
proto::WireTime loadTime(const ring::Time& t) {
    return proto::WireTime{
        t.value.load(std::memory_order_relaxed), t.timescale.load(std::memory_order_relaxed),
        t.flags.load(std::memory_order_relaxed), t.epoch.load(std::memory_order_relaxed)};
}

void bump(std::atomic<std::uint64_t>& counter) {
    // Only this side writes its page: a plain increment, published with release.
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

}  // namespace

bool onRingThread() {
    return tOnRing;
}

std::optional<RingMemory> RingMemory::adopt(std::vector<hostos::UniqueFD>& fds, bool writer) {
    if (fds.size() != 4) return std::nullopt;
    hostos::UniqueFD& ownFd = writer ? fds[0] : fds[1];
    hostos::UniqueFD& otherFd = writer ? fds[1] : fds[0];
    if (!hostos::isFixedSizeMemory(ownFd.get(), ring::kPageSize) ||
        !hostos::isFixedSizeMemory(otherFd.get(), ring::kPageSize)) {
        return std::nullopt;
    }
    RingMemory m;
    m.own = hostos::UniqueMapping::map(ownFd.get(), ring::kPageSize, PROT_READ | PROT_WRITE);
    m.other = hostos::UniqueMapping::map(otherFd.get(), ring::kPageSize, PROT_READ);
    m.signal = std::move(writer ? fds[2] : fds[3]);
    m.wait = std::move(writer ? fds[3] : fds[2]);
    if (!m.own || !m.other || !m.signal || !m.wait) return std::nullopt;
    return m;
}

// ---- The writer's end --------------------------------------------------------------------------

WriterRing::WriterRing(std::uint64_t id, ObjectID stream, std::uint64_t firstSequence,
                       RingMemory memory, std::weak_ptr<DaemonConnection> connection, Taken onTaken)
    : id_(id),
      stream_(stream),
      firstSequence_(firstSequence),
      memory_(std::move(memory)),
      connection_(std::move(connection)),
      onTaken_(std::move(onTaken)),
      stop_(hostos::aboveStandardStreams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    watcher_ = std::thread([this] { watch(); });
}

WriterRing::~WriterRing() {
    signal(stop_);
    if (watcher_.get_id() == std::this_thread::get_id()) {
        watcher_.detach();  // the last owner let go inside a report: the thread ends on its own
        return;
    }
    watcher_.join();
    report();  // takes made before a renewal or the end are still told
}

const ring::WriterPage& WriterRing::page() const {
    return *static_cast<const ring::WriterPage*>(memory_.own.address());
}
ring::WriterPage& WriterRing::mine() {
    return *static_cast<ring::WriterPage*>(memory_.own.address());
}
const ring::CameraPage& WriterRing::camera() const {
    return *static_cast<const ring::CameraPage*>(memory_.other.address());
}

bool WriterRing::empty() const {
    std::lock_guard lock(mutex_);
    return camera().tail.load(std::memory_order_acquire) >= head_;
}

OSStatus WriterRing::enqueue(const cm::SampleBuffer& buffer,
                             const std::function<void(std::uint64_t)>& publish, bool* renew) {
    *renew = false;
    auto connection = connection_.lock();
    if (!connection) return kCMIOHardwareNotRunningError;
    cv::PixelBuffer image = cm::sampleBufferGetImageBuffer(buffer);
    const auto memory = cv::detail::pixelBufferSurface(image);
    // Only a surface of this process can be a slot.
    if (!memory || cv::detail::surfaceOrigin(*memory) != 0)
        return kCMIOHardwareIllegalOperationError;
    const std::uint64_t id = cv::detail::surfaceID(*memory);
    std::lock_guard lock(mutex_);
    std::uint32_t slot = 0;
    auto known = slotOf_.find(id);
    if (known != slotOf_.end() && slots_[known->second].memory.lock() == memory) {
        slot = known->second;
    } else {
        if (slots_.size() == ring::kSlots) {
            // A fresh ring, once nothing of this one waits; until then the queue is full.
            if (camera().tail.load(std::memory_order_acquire) < head_) {
                return cm::kSimpleQueueError_QueueIsFull;
            }
            *renew = true;
            return kCMIOHardwareNoError;
        }
        slot = std::uint32_t(slots_.size());
        const std::uint32_t request = connection->nextRequest();
        proto::RingBind bind;
        bind.request = request;
        bind.stream = stream_;
        bind.slot = slot;
        auto reply = connection->call(
            [&](ipc::Message& m, SurfaceSender& surfaces) {
                if (!surfaces.encode(buffer, bind.sample, m) || bind.sample.received) return false;
                std::vector<ipc::UniqueFd> fds = std::move(m.fds);
                m = proto::encode(bind);
                m.fds = std::move(fds);
                return true;
            },
            request, proto::RingBound::kType);
        if (!reply) return kCMIOHardwareNotRunningError;
        auto bound = proto::decode<proto::RingBound>(*reply);
        if (!bound) return kCMIOHardwareUnspecifiedError;
        if (bound->status != 0) return bound->status;
        slots_.push_back(Slot{memory});
        slotOf_[id] = slot;
    }
    const std::uint64_t tail = std::min(camera().tail.load(std::memory_order_acquire), head_);
    if (head_ - tail >= ring::kEntries) return cm::kSimpleQueueError_QueueIsFull;
    // Counted as a send of the surface: its pool reuses it only on the daemon's word that covers
    // this enqueue.
    cv::detail::surfaceNoteSent(*memory, connection->serial(), false);
    const std::uint64_t sequence = firstSequence_ + head_;
    publish(sequence);
    ring::Entry& e = mine().entries[head_ % ring::kEntries];
    e.slot.store(slot, std::memory_order_relaxed);
    e.discontinuity.store(0, std::memory_order_relaxed);
    e.sequence.store(sequence, std::memory_order_relaxed);
    storeTime(e.duration, cm::sampleBufferGetDuration(buffer));
    storeTime(e.presentation, cm::sampleBufferGetPresentationTimeStamp(buffer));
    storeTime(e.decode, cm::sampleBufferGetDecodeTimeStamp(buffer));
    bump(mine().enqueued[slot]);
    ++head_;
    mine().head.store(head_, std::memory_order_release);
    signal(memory_.signal);
    return kCMIOHardwareNoError;
}

std::uint64_t WriterRing::withdraw() {
    std::lock_guard lock(mutex_);
    std::uint64_t k =
        std::max(std::min(camera().tail.load(std::memory_order_acquire), head_), withdrawn_);
    for (; k < head_; ++k) {
        mine().withdrawn.store(k + 1, std::memory_order_seq_cst);
        withdrawn_ = k + 1;
        // The camera settles entry k only after it announced it (taking) and read `withdrawn`.
        if (camera().taking.load(std::memory_order_seq_cst) <= k) return firstSequence_ + k;
    }
    return 0;
}

void WriterRing::report() {
    std::uint64_t tail = camera().tail.load(std::memory_order_acquire);
    const std::uint64_t head = page().head.load(std::memory_order_acquire);
    tail = std::min(tail, head);  // a camera counting past the entries is not believed
    while (reported_ < tail) onTaken_(firstSequence_ + reported_++);
}

void WriterRing::watch() {
    tOnRing = true;
    pollfd fds[2] = {{memory_.wait.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        drain(memory_.wait);
        std::lock_guard lock(reportMutex_);
        report();
    }
}

// ---- The camera's end --------------------------------------------------------------------------

CameraRing::CameraRing(std::uint64_t id, RingMemory memory,
                       std::weak_ptr<DaemonConnection> connection, dispatch::Queue clientQueue)
    : id_(id),
      memory_(std::move(memory)),
      connection_(std::move(connection)),
      clientQueue_(std::move(clientQueue)),
      wake_(hostos::aboveStandardStreams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    thread_ = std::thread([this] { run(); });
}

CameraRing::~CameraRing() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    signal(wake_);
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

const ring::WriterPage& CameraRing::writer() const {
    return *static_cast<const ring::WriterPage*>(memory_.other.address());
}
ring::CameraPage& CameraRing::mine() {
    return *static_cast<ring::CameraPage*>(memory_.own.address());
}

void CameraRing::bindSlot(std::uint32_t slot, std::uint64_t key, KeptSurface surface,
                          const proto::Sample& geometry) {
    if (slot >= ring::kSlots) return;
    {
        std::lock_guard lock(mutex_);
        if (slots_[slot]) return;  // bound once
        slots_[slot] = Bound{key, std::move(surface), geometry};
    }
    signal(wake_);  // an entry may wait for this slot
}

bool CameraRing::consume(Completion& completion) {
    std::vector<Done> done;
    bool took = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        waiting_.push_back(std::move(completion));
        // What the writer enqueued already is taken here: the camera gets it without waiting for
        // a thread of ours to wake.
        serve(done);
        took = std::exchange(signalled_, false);
    }
    if (done.empty()) {
        // An entry the writer withdrew is settled without an answer: the writer hears of it all
        // the same.
        if (took) signal(memory_.signal);
        signal(wake_);  // the ring's thread waits for the writer on its behalf
        return true;
    }
    // The completions run on the client queue, and the writer hears of the takes in a task
    // posted after them, so after what they post in turn (the camera's handling of the answer):
    // the writer's thread, once woken, may take this CPU from the client queue's thread, and
    // should not before the camera asked for its next buffer.
    std::weak_ptr<CameraRing> weak = weak_from_this();
    dispatch::async(clientQueue_,
                    [weak, queue = clientQueue_, done = std::move(done), took]() mutable {
                        complete(done);
                        if (!took) return;
                        dispatch::async(queue, [weak] {
                            if (auto self = weak.lock()) signal(self->memory_.signal);
                        });
                    });
    return true;
}

void CameraRing::complete(std::vector<Done>& done) {
    for (Done& d : done) {
        std::optional<ns::Error> error;
        if (d.status != 0) error = ns::Error{d.status, kErrorDomain};
        d.completion(std::move(d.buffer), d.sequence, d.discontinuity, d.hasMore, error);
    }
}

std::vector<CameraRing::Completion> CameraRing::close() {
    std::vector<Completion> waiting;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& c : waiting_) waiting.push_back(std::move(c));
        waiting_.clear();
    }
    signal(wake_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (auto connection = connection_.lock()) connection->post(proto::encode(proto::RingDone{id_}));
    return waiting;
}

void CameraRing::serve(std::vector<Done>& done) {
    while (!waiting_.empty()) {
        if (broken_) {
            done.push_back(Done{std::move(waiting_.front()), nullptr, 0, false,
                                kCMIOHardwareUnspecifiedError, 0});
            waiting_.pop_front();
            continue;
        }
        const std::uint64_t head = writer().head.load(std::memory_order_acquire);
        if (head == tail_) return;
        const ring::Entry& e = writer().entries[tail_ % ring::kEntries];
        const std::uint32_t slot = e.slot.load(std::memory_order_relaxed);
        if (head < tail_ || head - tail_ > ring::kEntries || slot >= ring::kSlots) {
            broken_ = true;  // the writer's page makes no sense: its stream gets errors
            continue;
        }
        if (!slots_[slot]) return;  // its RingSlot is on its way
        const std::uint64_t sequence = e.sequence.load(std::memory_order_relaxed);
        proto::Sample s = slots_[slot]->geometry;
        s.surface = slots_[slot]->key;
        s.hasFd = false;
        s.received = false;
        s.duration = loadTime(e.duration);
        s.presentation = loadTime(e.presentation);
        s.decode = loadTime(e.decode);
        const std::uint32_t discontinuity = e.discontinuity.load(std::memory_order_relaxed);
        mine().taking.store(tail_ + 1, std::memory_order_seq_cst);
        const bool withdrawn = writer().withdrawn.load(std::memory_order_seq_cst) > tail_;
        if (withdrawn) {
            bump(mine().skipped[slot]);
        } else {
            bump(mine().taken[slot]);  // a use from here on, counted by the daemon
        }
        ++tail_;
        mine().tail.store(tail_, std::memory_order_release);
        signalled_ = true;
        if (withdrawn) continue;
        std::weak_ptr<DaemonConnection> weak = connection_;
        cm::SampleBuffer buffer =
            SurfaceReceiver::over(slots_[slot]->surface, s, [weak, key = s.surface] {
                if (auto c = weak.lock()) c->giveBack(key, 1);
            });
        const bool hasMore = writer().head.load(std::memory_order_acquire) > tail_;
        const OSStatus status = buffer ? kCMIOHardwareNoError : kCMIOHardwareUnspecifiedError;
        done.push_back(Done{std::move(waiting_.front()), std::move(buffer), sequence, hasMore,
                            status, discontinuity});
        waiting_.pop_front();
    }
}

void CameraRing::run() {
    tOnRing = true;
    pollfd fds[2] = {{memory_.wait.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if ((fds[0].revents & POLLIN) != 0) drain(memory_.wait);
        if ((fds[1].revents & POLLIN) != 0) drain(wake_);
        std::vector<Done> done;
        bool took = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            serve(done);
            took = std::exchange(signalled_, false);
        }
        complete(done);
        // The writer hears of the takes once the camera has them, as after a Consumed; the uses
        // counted from taken[] already.
        if (took) signal(memory_.signal);
    }
}

}  // namespace cmio::detail
