// The camera host's surface bookkeeping: identities, mappings per peer, uses and their end.
#include "SurfaceRegistry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "hostos_internal/surface.h"
#include "hostos_internal/surface_memory.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

// ---- Holds -------------------------------------------------------------------------------------

SurfaceRegistry::Hold::Hold(SurfaceRegistry* registry, Key key) : registry_(registry), key_(key) {
    // The key must name a living surface, as hold() throws on an unknown one.
    registry_->hold(key_);
}
// The source is left empty, so each counted hold is given back exactly once.
SurfaceRegistry::Hold::Hold(Hold&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), key_(std::exchange(other.key_, 0)) {}
SurfaceRegistry::Hold& SurfaceRegistry::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // The surface held so far is let go first, which may report it free or destroy it.
        reset();
        registry_ = std::exchange(other.registry_, nullptr);
        key_ = std::exchange(other.key_, 0);
    }
    return *this;
}
SurfaceRegistry::Hold::~Hold() {
    reset();
}
void SurfaceRegistry::Hold::reset() {
    // registry_ is cleared before unhold() runs, so a second reset does nothing. A hold must not
    // outlive the registry it points to.
    if (registry_ != nullptr) std::exchange(registry_, nullptr)->unhold(key_);
    key_ = 0;
}

// ---- Registry ----------------------------------------------------------------------------------

SurfaceRegistry::SurfaceRegistry(std::function<void(PeerId, ipc::Message)> send,
                                 DaemonContext* budget)
    : send_(std::move(send)), budget_(budget) {}

// Only the descriptors are closed; no peer is told and no budget is given back.
SurfaceRegistry::~SurfaceRegistry() {
    for (auto& [key, s] : surfaces_) cv::detail::closeInBackground(std::move(s.fd));
}

void SurfaceRegistry::send(PeerId to, ipc::Message m) {
    // Only the message is suppressed when quiet; the callers' bookkeeping goes on as usual.
    if (!quiet_) send_(to, std::move(m));
}

void SurfaceRegistry::hold(Key key) {
    ++surfaces_.at(key).holds;
}

// May destroy the surface through settle(), so a reference to it must not be used afterwards.
void SurfaceRegistry::unhold(Key key) {
    auto it = surfaces_.find(key);
    if (it == surfaces_.end()) return;
    --it->second.holds;
    settle(key);
}

// A sample names its surface in one of three ways: by the daemon's key (received), by the sender's
// own number, or by a new number that comes with a descriptor. The first two must match the stored
// geometry, and the third creates the surface. Each refusal sets *violation and returns an empty
// hold.
SurfaceRegistry::Hold SurfaceRegistry::receive(PeerId from, proto::Sample& sample,
                                               ipc::Message& raw, bool* violation) {
    PeerSurfaces& peer = peers_[from];
    const auto sameGeometry = [&](const Surface& s) {
        return s.width == sample.width && s.height == sample.height &&
               s.bytesPerRow == sample.bytesPerRow && s.pixelFormat == sample.pixelFormat;
    };
    const auto refuse = [&] {
        *violation = true;
        return Hold();
    };
    if (sample.received) {
        // A surface the daemon delivered to `from`, passed on while `from` still uses it.
        auto it = surfaces_.find(sample.surface);
        // Takes through a ring become uses only when the daemon looks. Without this, a camera
        // passing on a surface it has just taken would be refused.
        if (it != surfaces_.end()) (void)syncRing(it->second);
        if (it == surfaces_.end() || it->second.uses.count(from) == 0 || !sameGeometry(it->second))
            return refuse();
        return Hold(this, it->first);
    }
    if (!sample.hasFd) {
        auto own = peer.own.find(sample.surface);
        if (own == peer.own.end()) return refuse();  // never sent, or released
        Surface& s = surfaces_.at(own->second);
        if (!sameGeometry(s)) return refuse();
        // Counts the creator's messages. SurfaceFree carries this number, so the creator can tell
        // a report that covers its latest send from an earlier one.
        ++s.sends;
        return Hold(this, s.key);
    }
    if (peer.own.count(sample.surface) != 0 || peer.own.size() >= kOwnPerPeer) return refuse();
    // Moved out of the message, so every refusal below closes the descriptor on return.
    ipc::UniqueFd fd = std::move(raw.fds.at(0));
    // The memory must be a sealed shared-memory file of exactly the announced size, so that neither
    // the daemon nor any receiver can be surprised by a resize or a writable mapping.
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    struct stat info {};
    // All required seals must be present; further ones do no harm. The size is multiplied in 64
    // bits, because 65536 bytes per row times 65536 rows would wrap to 0 in 32 bits and match an
    // empty file.
    if (seals < 0 || (seals & hostos::kSurfaceSeals) != hostos::kSurfaceSeals ||
        ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        std::uint64_t(info.st_size) != std::uint64_t(sample.bytesPerRow) * sample.height) {
        return refuse();
    }
    bool counted = false;
    const Peer* creator = budget_ != nullptr ? budget_->peer(from) : nullptr;
    // Charged after all other checks, so that a refused sample costs the user nothing. With a
    // budget, a sender that is no longer a known peer is refused.
    if (budget_ != nullptr && (creator == nullptr || !budget_->takeDescriptor(from, counted))) {
        return refuse();
    }
    // Keys count up from 1 and are not reused, so a late message with an old key cannot hit a
    // newer surface. An empty hold has key 0.
    const Key key = nextKey_++;
    Surface& s = surfaces_[key];
    s.key = key;
    s.creator = from;
    s.number = sample.surface;
    s.fd = std::move(fd);
    s.counted = counted;
    // Kept with the surface, because the creator may have left by the time the descriptor is given
    // back to its user's budget.
    s.uid = creator != nullptr ? creator->uid : 0;
    s.width = sample.width;
    s.height = sample.height;
    s.bytesPerRow = sample.bytesPerRow;
    s.pixelFormat = sample.pixelFormat;
    s.sends = 1;
    peer.own[sample.surface] = key;
    return Hold(this, key);
}

// Changes no mapping or use: whether the descriptor goes along is read from mappedAt, which only
// mapped() fills. Until the caller reports the message as sent, another call for the same peer
// attaches the descriptor again.
proto::Sample SurfaceRegistry::outgoing(PeerId to, const Hold& surface, const proto::Sample& as,
                                        ipc::UniqueFd* fd) {
    proto::Sample out = as;
    out.surface = surface.key();
    out.received = false;
    const PeerSurfaces& peer = peers_[to];
    out.hasFd = peer.mappedAt.count(surface.key()) == 0;
    if (out.hasFd) {
        *fd = surfaces_.at(surface.key()).fd.duplicate();
        if (!*fd) out.hasFd = false;  // cannot happen short of descriptor exhaustion
    }
    return out;
}

// Raises the surface's count for this peer and the peer's total together; unused() lowers both by
// the same amount. Two deliveries of one surface are two uses.
void SurfaceRegistry::delivered(PeerId to, const Hold& surface, bool withDescriptor) {
    Surface& s = surfaces_.at(surface.key());
    PeerSurfaces& peer = peers_[to];
    ++s.uses[to];
    ++peer.uses;
    // Comes after the use is counted, so the trimming in mapped() cannot drop the surface just
    // delivered.
    mapped(to, surface, withDescriptor);
}

void SurfaceRegistry::mapped(PeerId to, const Hold& surface, bool withDescriptor) {
    Surface& s = surfaces_.at(surface.key());
    PeerSurfaces& peer = peers_[to];
    if (!withDescriptor) return;
    peer.mapped.push_back(s.key);
    // List iterators survive changes to other elements, so the stored one allows removal later
    // without a search.
    peer.mappedAt[s.key] = std::prev(peer.mapped.end());
    s.mappedBy.insert(to);
    // Beyond the bound, the peer forgets the oldest mapping it does not use.
    for (auto it = peer.mapped.begin();
         peer.mapped.size() > kMappedPerPeer && it != peer.mapped.end();) {
        Surface& old = surfaces_.at(*it);
        // Surfaces in use by this peer or bound to a ring are passed over, so the list may stay
        // above 64. With 65 mapped and the oldest in use, the oldest idle one goes.
        if (old.uses.count(to) != 0 || !old.rings.empty()) {
            ++it;
            continue;
        }
        old.mappedBy.erase(to);
        // With the entry gone, the next outgoing() to this peer brings the descriptor again.
        peer.mappedAt.erase(old.key);
        send(to, proto::encode(proto::SurfaceGone{old.key}));
        it = peer.mapped.erase(it);
    }
}

std::uint32_t SurfaceRegistry::usesBy(PeerId peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.uses;
}

// Frees the number for a new surface at once. The old surface lives on under its key until its
// uses, holds and rings have ended.
bool SurfaceRegistry::released(PeerId from, std::uint64_t number) {
    auto pit = peers_.find(from);
    if (pit == peers_.end()) return false;
    auto own = pit->second.own.find(number);
    if (own == pit->second.own.end()) return false;
    const Key key = own->second;
    pit->second.own.erase(own);
    surfaces_.at(key).creator = 0;
    settle(key);
    return true;
}

// All or nothing: with 3 uses outstanding, giving back 2 leaves 1, while giving back 4 fails and
// changes nothing. Ring takes are counted first, since a camera may give back a surface before the
// daemon has seen the take.
bool SurfaceRegistry::unused(PeerId from, Key key, std::uint32_t uses) {
    auto it = surfaces_.find(key);
    if (it == surfaces_.end()) return false;
    (void)syncRing(it->second);
    auto u = it->second.uses.find(from);
    if (u == it->second.uses.end() || u->second < uses) return false;
    u->second -= uses;
    // settle() treats any entry as a user, so one at zero must go.
    if (u->second == 0) it->second.uses.erase(u);
    peers_[from].uses -= uses;
    settle(key);
    return true;
}

void SurfaceRegistry::peerGone(PeerId peer) {
    auto pit = peers_.find(peer);
    if (pit == peers_.end()) return;
    PeerSurfaces gone = std::move(pit->second);
    // Removed before anything is settled, so settle() does not find the departed peer and sends it
    // no SurfaceGone.
    peers_.erase(pit);
    std::vector<Key> affected;
    for (auto& [number, key] : gone.own) {
        surfaces_.at(key).creator = 0;
        affected.push_back(key);
    }
    for (auto& [key, s] : surfaces_) {
        if (s.uses.erase(peer) != 0) affected.push_back(key);
        s.mappedBy.erase(peer);
    }
    // Settled only after the loop, because settle() may erase from surfaces_. A key listed twice
    // is harmless, as settle() ignores one that is already gone.
    for (Key key : affected) settle(key);
}

bool SurfaceRegistry::bindRing(PeerId from, const Hold& surface, const RingSlot& slot) {
    Surface& s = surfaces_.at(surface.key());
    if (s.creator != from) return false;
    for (const Surface::Bound& b : s.rings) {
        if (b.slot.taken == slot.taken) return false;  // that slot already
    }
    // Starts from the present taken count, so only takes made after the binding become uses. The
    // address of the taken counter serves as the slot's identity here and in unbindRing().
    s.rings.push_back(Surface::Bound{slot, slot.taken->load(std::memory_order_acquire)});
    return true;
}

// The slot's counters must still be mapped, as they are read a last time here. Its enqueues move
// into sends: 2 sends and 5 enqueues become 7 sends, so the total that settle() reports does not
// fall when the ring goes.
void SurfaceRegistry::unbindRing(Key key, const RingSlot& slot) {
    auto it = surfaces_.find(key);
    if (it == surfaces_.end()) return;
    Surface& s = it->second;
    (void)syncRing(s);
    for (auto b = s.rings.begin(); b != s.rings.end(); ++b) {
        if (b->slot.taken != slot.taken) continue;
        // The writer counted each enqueue as a send: so does the surface from now on.
        s.sends += b->slot.enqueued->load(std::memory_order_acquire);
        s.rings.erase(b);
        break;
    }
    // Must follow the removal of the slot, since a surface without a creator is kept as long as a
    // ring is bound.
    settle(key);
}

bool SurfaceRegistry::syncRing(Surface& s) {
    bool pending = false;
    for (Surface::Bound& b : s.rings) {
        const std::uint64_t taken = b.slot.taken->load(std::memory_order_acquire);
        // Read after the taken count: an entry the camera has not settled keeps the surface in
        // use.
        const std::uint64_t skipped = b.slot.skipped->load(std::memory_order_acquire);
        // Read last, so that a race errs towards in use. Read first, it could show 5; after a
        // sixth enqueue and a fifth take, the counts would match with one entry still open.
        const std::uint64_t enqueued = b.slot.enqueued->load(std::memory_order_acquire);
        pending = pending || enqueued != taken + skipped;
        if (taken <= b.takenSeen) continue;  // nothing new (or a camera counting backwards)
        const PeerId taker = b.slot.taker;
        std::uint32_t& uses = s.uses[taker];
        const std::uint64_t room = std::uint64_t(UINT32_MAX / 2) - uses;
        // Bounded per look and against overflow of the use count. If the page jumps by 1000000
        // takes, at most 65536 are counted, and takenSeen still moves to the new value, so the
        // rest is not counted later.
        const auto counted = std::uint32_t(std::min({taken - b.takenSeen, kTakesPerLook, room}));
        b.takenSeen = taken;
        uses += counted;
        peers_[taker].uses += counted;
        if (uses == 0) s.uses.erase(taker);
    }
    return pending;
}

// Every change that may end a surface's use finishes here. A use, a hold or an unsettled ring
// entry stops it. Otherwise a living creator is told that the surface is free, and a surface
// without creator or rings is destroyed.
void SurfaceRegistry::settle(Key key) {
    auto it = surfaces_.find(key);
    if (it == surfaces_.end()) return;
    Surface& s = it->second;
    const bool pending = syncRing(s);
    if (!s.uses.empty() || s.holds != 0 || pending) return;
    std::uint64_t enqueued = 0;
    for (const Surface::Bound& b : s.rings) {
        enqueued += b.slot.enqueued->load(std::memory_order_acquire);
    }
    if (s.creator != 0) {
        // The writer counts each enqueue of its slot as a send of the surface.
        const std::uint64_t sends = s.sends + enqueued;
        // Reports only when the total has grown. With 2 sends and 5 enqueues it reports 7, and
        // stays silent on later calls until another send or enqueue.
        if (sends > s.reported) {
            s.reported = sends;
            send(s.creator, proto::encode(proto::SurfaceFree{s.number, sends}));
        }
        return;
    }
    if (!s.rings.empty()) return;  // a ring's slot lives as long as the ring
    // Nobody uses it and its creator let go: every peer that maps it forgets it.
    for (PeerId p : s.mappedBy) {
        auto pit = peers_.find(p);
        if (pit == peers_.end()) continue;
        auto at = pit->second.mappedAt.find(key);
        if (at == pit->second.mappedAt.end()) continue;
        // The list element goes first, because its iterator is stored in the map entry erased
        // next.
        pit->second.mapped.erase(at->second);
        pit->second.mappedAt.erase(at);
        send(p, proto::encode(proto::SurfaceGone{key}));
    }
    cv::detail::closeInBackground(std::move(s.fd));
    // counted is set only when there is a budget, so budget_ is not null here. Both fields are
    // read before the erase below, which ends s.
    if (s.counted) budget_->giveBackDescriptor(s.uid);
    surfaces_.erase(it);
}

}  // namespace hostosd
