// The camera host's sink rings: made at a writer's queue opening, their slots bound, closed.
#include "SinkRings.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "hostos/cmio.h"
#include "hostos_ipc/SinkRing.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;
namespace ring = hostos::ipc::ring;

namespace {

// A page of zeros in a memfd that keeps its size: the owner's read-write descriptor.
ipc::UniqueFd makePage() {
    // The shrink and grow seals keep a peer holding the descriptor from resizing the page, so
    // reads through a mapping cannot fault on a truncated file. F_SEAL_SEAL stops further seals,
    // such as one against writing, from being added.
    return hostos::makeSharedPage("hostos-sink-ring", ring::kPageSize,
                                  F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
}

// A read-only descriptor of the same page: mappings of it can never be made writable.
ipc::UniqueFd readOnly(const ipc::UniqueFd& page) {
    // Duplicating the descriptor would keep its read-write mode. Opening it again through /proc
    // creates a new open file description with its own access mode.
    const std::string path = "/proc/self/fd/" + std::to_string(page.get());
    return ipc::UniqueFd(hostos::aboveStandardStreams(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// The counter starts at zero, and a read while it is zero fails with EAGAIN instead of blocking.
ipc::UniqueFd makeEvent() {
    return ipc::UniqueFd(hostos::aboveStandardStreams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
}

}  // namespace

// Rings are on unless the setting is exactly "0": unset counts as "1", and any other text leaves
// them on too.
SinkRings::SinkRings(DaemonContext& context, ObjectTable& objects, PeerTable& peers,
                     SurfaceRegistry& surfaces)
    : ctx_(context),
      objects_(objects),
      peers_(peers),
      surfaces_(surfaces),
      enabled_(context.setting("HOSTOS_SINK_RINGS").value_or("1") != "0") {}

SinkRings::~SinkRings() {
    // The registry outlives the rings only while the host is destroyed: its slots let go quietly.
    while (!rings_.empty()) release(rings_.begin()->first);
}

// Closing rings are passed over, so a writer can have a new ring for a stream while its old one
// still waits for the camera's RingDone. At most one ring per writer and stream is not closing.
SinkRings::Ring* SinkRings::find(PeerId writer, ObjectID stream) {
    for (auto& [id, r] : rings_) {
        if (r.writer == writer && r.stream == stream && !r.closing) return &r;
    }
    return nullptr;
}

// The cast is needed because find returns a mutable pointer; here it is just compared with null.
bool SinkRings::has(PeerId writer, ObjectID stream) const {
    return const_cast<SinkRings*>(this)->find(writer, stream) != nullptr;
}

// A failed make is not reported. The caller asks has afterwards, and without a ring the queue goes
// on over messages.
void SinkRings::open(PeerId writer, ObjectTable::Stream& stream) {
    if (!enabled_ || !stream.sink() || find(writer, stream.id) != nullptr) return;
    (void)make(writer, stream);
}

// Replaces the writer's ring with a fresh one for the same stream. If the new one cannot be made,
// the old one is closed all the same and the writer gets an error status.
bool SinkRings::renew(PeerId from, const proto::RingRenew& m) {
    Ring* r = find(from, m.stream);
    ObjectTable::Stream* s = objects_.stream(m.stream);
    std::int32_t status = cmio::kCMIOHardwareBadStreamError;
    if (r != nullptr && s != nullptr) {
        // Must come before make, which numbers the new ring from nextSequence. A ring that began
        // at 10 with its head at 4 moves the stream to 14, where the new ring starts.
        advanceSequence(*r);
        // Closing comes before make so that find does not see two live rings for the pair. r may
        // be dangling after this call.
        close(r->id);
        status = make(from, *s) ? 0 : cmio::kCMIOHardwareUnspecifiedError;
    }
    ctx_.send(from, proto::encode(proto::Status{m.request, status}), Delivery::Reliable);
    return true;
}

void SinkRings::advanceSequence(const Ring& r) {
    ObjectTable::Stream* s = objects_.stream(r.stream);
    if (s == nullptr) return;
    // Bounded: a writer's head is its own word.
    const std::uint64_t head =
        std::min<std::uint64_t>(r.writerSide().head.load(std::memory_order_acquire), 1ull << 48);
    // Taking the maximum keeps the numbering from going backwards when an old ring is released
    // late: if it works out at 14 and the stream has reached 20, 20 stays.
    s->nextSequence = std::max(s->nextSequence, r.firstSequence + head);
}

// The ring enters the table only once the camera has been sent its half. Failures before that
// return false, and the local descriptors and mappings clean up after themselves.
bool SinkRings::make(PeerId writer, ObjectTable::Stream& stream) {
    const PeerTable::Entry* client = peers_.find(writer);
    if (client == nullptr || ctx_.peer(stream.provider) == nullptr) return false;
    ipc::UniqueFd writerPage = makePage(), cameraPage = makePage();
    if (!writerPage || !cameraPage) return false;  // no memory: the queue runs over messages
    ipc::UniqueFd writerRead = readOnly(writerPage), cameraRead = readOnly(cameraPage);
    ipc::UniqueFd enqueuedEvent = makeEvent(), takenEvent = makeEvent();
    Ring r;
    r.id = nextId_++;
    r.writer = writer;
    r.camera = stream.provider;
    r.stream = stream.id;
    r.firstSequence = stream.nextSequence;
    // The daemon maps both pages for reading only: it watches the counters of the two sides and
    // writes neither.
    r.writerPage = hostos::UniqueMapping::map(writerRead.get(), ring::kPageSize, PROT_READ);
    r.cameraPage = hostos::UniqueMapping::map(cameraRead.get(), ring::kPageSize, PROT_READ);
    ipc::UniqueFd writerRead2 = writerRead.duplicate(), cameraRead2 = cameraRead.duplicate();
    // Each side needs a descriptor of its own, but duplicates share one counter, so a signal by
    // one side is seen by the other.
    ipc::UniqueFd enqueued2 = enqueuedEvent.duplicate(), taken2 = takenEvent.duplicate();
    if (!writerRead || !cameraRead || !enqueuedEvent || !takenEvent || !r.writerPage ||
        !r.cameraPage || !enqueued2 || !taken2) {
        return false;
    }
    // The camera first: a writer's first enqueue can only follow its QueueInfo, which follows this.
    ipc::Message toCamera = proto::encode(proto::SinkRing{stream.id, client->clientID, r.id, true});
    // Both messages carry their descriptors in the same order: writer's page, camera's page,
    // enqueued event, taken event. Each side gets its own page writable and the other's read-only.
    toCamera.fds.push_back(std::move(writerRead));
    toCamera.fds.push_back(std::move(cameraPage));
    toCamera.fds.push_back(std::move(enqueuedEvent));
    toCamera.fds.push_back(std::move(takenEvent));
    ipc::Message toWriter = proto::encode(proto::RingOpened{stream.id, r.id, stream.nextSequence});
    toWriter.fds.push_back(std::move(writerPage));
    toWriter.fds.push_back(std::move(cameraRead2));
    toWriter.fds.push_back(std::move(enqueued2));
    toWriter.fds.push_back(std::move(taken2));
    if (!ctx_.send(r.camera, std::move(toCamera), Delivery::Reliable)) return false;
    // Copied out because r is moved into the table on the way to the log line.
    const std::uint64_t id = r.id;
    const PeerId camera = r.camera;
    // Stored before the writer is told, so that close can find the ring if that send fails. The
    // camera already knows of it by then and has to hear that it closed.
    rings_.emplace(id, std::move(r));
    if (!ctx_.send(writer, std::move(toWriter), Delivery::Reliable)) {
        close(id);
        return false;
    }
    ctx_.log(peers_.who(writer) + "'s queue into stream " + std::to_string(stream.id) + " of " +
             peers_.who(camera) + " runs in shared memory");
    return true;
}

// Ties a surface to one slot of the writer's ring and passes it to the camera. False means a
// broken rule and sends no reply; a missing ring gets an error status, as it may have just closed.
bool SinkRings::bind(PeerId from, proto::RingBind& m, ipc::Message& raw) {
    bool violation = false;
    SurfaceRegistry::Hold surface = surfaces_.receive(from, m.sample, raw, &violation);
    if (violation) return false;
    auto status = [&](std::int32_t s) {
        ctx_.send(from, proto::encode(proto::RingBound{m.request, s}), Delivery::Reliable);
        return true;
    };
    Ring* r = find(from, m.stream);
    if (r == nullptr) return status(cmio::kCMIOHardwareBadStreamError);
    // A slot is bound once; a surface it did not create (passed on) is no slot.
    if (m.slot >= ring::kSlots || r->slots[m.slot] != 0 || m.sample.received) return false;
    const ring::WriterPage& w = r->writerSide();
    const ring::CameraPage& c = r->cameraSide();
    // The registry is given addresses inside the ring's mapped pages, so the mappings have to last
    // until release unbinds the slot with the same addresses.
    if (!surfaces_.bindRing(from, surface,
                            SurfaceRegistry::RingSlot{&w.enqueued[m.slot], &c.taken[m.slot],
                                                      &c.skipped[m.slot], r->camera})) {
        return false;  // a slot of a ring already
    }
    // A non-zero key marks the slot as taken. It stops a second bind and tells release which slots
    // to unbind.
    r->slots[m.slot] = surface.key();
    proto::RingSlot slot;
    slot.ring = r->id;
    slot.slot = m.slot;
    ipc::UniqueFd fd;
    slot.sample = surfaces_.outgoing(r->camera, surface, m.sample, &fd);
    ipc::Message msg = proto::encode(slot);
    if (fd) msg.fds.push_back(std::move(fd));
    // The surface is recorded as mapped by the camera only if the message was sent; the writer is
    // answered with 0 in either case.
    if (ctx_.send(r->camera, std::move(msg), Delivery::Reliable)) {
        surfaces_.mapped(r->camera, surface, slot.sample.hasFd);
    }
    return status(0);
}

// The camera's word that it has finished with a closing ring. It is refused for a ring that is
// unknown, belongs to another camera or has not been closed.
bool SinkRings::done(PeerId from, const proto::RingDone& m) {
    auto it = rings_.find(m.ring);
    if (it == rings_.end() || it->second.camera != from || !it->second.closing) return false;
    release(m.ring);
    return true;
}

// First half of an orderly end: the ring is marked, the camera told, and the slots stay bound
// until done releases them. A second call on the same ring does nothing.
void SinkRings::close(std::uint64_t id) {
    auto it = rings_.find(id);
    if (it == rings_.end() || it->second.closing) return;
    Ring& r = it->second;
    r.closing = true;
    proto::SinkRing closed{r.stream, {}, r.id, false};
    if (const PeerTable::Entry* client = peers_.find(r.writer)) closed.client = client->clientID;
    // With no camera to answer, RingDone would not come, so the ring is released at once.
    if (ctx_.peer(r.camera) == nullptr ||
        !ctx_.send(r.camera, proto::encode(closed), Delivery::Reliable)) {
        release(id);
        return;
    }
    // A camera that never answers keeps a bounded number of rings.
    std::size_t closing = 0;
    // The first closing ring met is taken as the oldest. That relies on the table being walked in
    // id order, as ids are handed out rising.
    std::uint64_t oldest = 0;
    for (const auto& [rid, other] : rings_) {
        if (other.camera != r.camera || !other.closing) continue;
        if (closing++ == 0) oldest = rid;
    }
    // Each close adds one closing ring, so releasing one is enough to get back to the limit.
    if (closing > kClosingPerCamera) release(oldest);
}

// Final step for a ring. An id no longer in the table is ignored, which lets callers work from
// lists gathered earlier.
void SinkRings::release(std::uint64_t id) {
    auto it = rings_.find(id);
    if (it == rings_.end()) return;
    // Out of the table first: the registry's settling may send, never reenter here.
    Ring r = std::move(it->second);
    rings_.erase(it);
    // Read once more, because the writer may have enqueued after the last reading. The local r
    // keeps both pages mapped until the slots below are unbound.
    advanceSequence(r);
    for (std::uint32_t i = 0; i < ring::kSlots; ++i) {
        if (r.slots[i] == 0) continue;
        surfaces_.unbindRing(r.slots[i], SurfaceRegistry::RingSlot{
                                             &r.writerSide().enqueued[i], &r.cameraSide().taken[i],
                                             &r.cameraSide().skipped[i], r.camera});
    }
}

void SinkRings::streamsGone(const std::vector<ObjectID>& streams) {
    // Ids are gathered first because release erases from the table being walked.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, r] : rings_) {
        for (ObjectID s : streams) {
            if (r.stream == s) ids.push_back(id);
        }
    }
    // The streams go with their camera: nothing can take from these rings any more.
    for (std::uint64_t id : ids) release(id);
}

// Rings are closed, not released, so the camera can finish with buffers it already took. Those
// already closing are left alone.
void SinkRings::writerGone(PeerId writer) {
    std::vector<std::uint64_t> ids;
    std::uint64_t dropped = 0;
    for (const auto& [id, r] : rings_) {
        if (r.writer != writer || r.closing) continue;
        ids.push_back(id);
        // What the camera has not taken it will not take: it stops at the ring's close.
        const std::uint64_t head = r.writerSide().head.load(std::memory_order_acquire);
        // Entries the writer took back (withdrawn) are not dropped.
        const std::uint64_t tail =
            std::max(r.cameraSide().tail.load(std::memory_order_acquire),
                     r.writerSide().withdrawn.load(std::memory_order_acquire));
        // With head 9, tail 4 and withdrawn 6, three buffers count as dropped. The cap keeps an
        // implausible head from inflating the logged number.
        if (head > tail) dropped += std::min<std::uint64_t>(head - tail, ring::kEntries);
    }
    if (dropped != 0) {
        ctx_.log("dropped " + std::to_string(dropped) + " queued buffer(s) of departed " +
                 peers_.who(writer) + " from its ring");
    }
    for (std::uint64_t id : ids) close(id);
}

// Handles a peer in either role: its rings as a writer are closed, those it served as the camera
// are released, closing or not.
void SinkRings::peerGone(PeerId peer) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, r] : rings_) {
        if (r.camera == peer) ids.push_back(id);
    }
    // May already release some of the gathered ids, when the peer was both writer and camera of a
    // ring; the loop below then passes over them.
    writerGone(peer);
    for (std::uint64_t id : ids) release(id);
}

}  // namespace hostosd
