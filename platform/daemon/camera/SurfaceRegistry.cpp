// The camera host's surface bookkeeping: identities, mappings per peer, uses and their end.
#include "SurfaceRegistry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "hostos_internal/surface.h"
#include "hostos_internal/surface_memory.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

// ---- Holds -------------------------------------------------------------------------------------

SurfaceRegistry::Hold::Hold(SurfaceRegistry* registry, Key key) : registry_(registry), key_(key) {
    registry_->hold(key_);
}
SurfaceRegistry::Hold::Hold(Hold&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), key_(std::exchange(other.key_, 0)) {}
SurfaceRegistry::Hold& SurfaceRegistry::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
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
    if (registry_ != nullptr) std::exchange(registry_, nullptr)->unhold(key_);
    key_ = 0;
}

// ---- Registry ----------------------------------------------------------------------------------

SurfaceRegistry::SurfaceRegistry(std::function<void(PeerId, ipc::Message)> send)
    : send_(std::move(send)) {}

SurfaceRegistry::~SurfaceRegistry() {
    for (auto& [key, s] : surfaces_) cv::detail::closeInBackground(std::move(s.fd));
}

void SurfaceRegistry::send(PeerId to, ipc::Message m) {
    if (!quiet_) send_(to, std::move(m));
}

void SurfaceRegistry::hold(Key key) {
    ++surfaces_.at(key).holds;
}

void SurfaceRegistry::unhold(Key key) {
    auto it = surfaces_.find(key);
    if (it == surfaces_.end()) return;
    --it->second.holds;
    settle(key);
}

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
        if (it == surfaces_.end() || it->second.uses.count(from) == 0 || !sameGeometry(it->second))
            return refuse();
        return Hold(this, it->first);
    }
    if (!sample.hasFd) {
        auto own = peer.own.find(sample.surface);
        if (own == peer.own.end()) return refuse();  // never sent, or released
        Surface& s = surfaces_.at(own->second);
        if (!sameGeometry(s)) return refuse();
        ++s.sends;
        return Hold(this, s.key);
    }
    if (peer.own.count(sample.surface) != 0 || peer.own.size() >= kOwnPerPeer) return refuse();
    ipc::UniqueFd fd = std::move(raw.fds.at(0));
    // The memory must be a sealed shared-memory file of exactly the announced size, so that neither
    // the daemon nor any receiver can be surprised by a resize or a writable mapping.
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    struct stat info {};
    if (seals < 0 || (seals & hostos::kSurfaceSeals) != hostos::kSurfaceSeals ||
        ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        std::uint64_t(info.st_size) != std::uint64_t(sample.bytesPerRow) * sample.height) {
        return refuse();
    }
    const Key key = nextKey_++;
    Surface& s = surfaces_[key];
    s.key = key;
    s.creator = from;
    s.number = sample.surface;
    s.fd = std::move(fd);
    s.width = sample.width;
    s.height = sample.height;
    s.bytesPerRow = sample.bytesPerRow;
    s.pixelFormat = sample.pixelFormat;
    s.sends = 1;
    peer.own[sample.surface] = key;
    return Hold(this, key);
}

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

void SurfaceRegistry::delivered(PeerId to, const Hold& surface, bool withDescriptor) {
    Surface& s = surfaces_.at(surface.key());
    PeerSurfaces& peer = peers_[to];
    ++s.uses[to];
    ++peer.uses;
    if (!withDescriptor) return;
    peer.mapped.push_back(s.key);
    peer.mappedAt[s.key] = std::prev(peer.mapped.end());
    s.mappedBy.insert(to);
    // Beyond the bound, the peer forgets the oldest mapping it does not use.
    for (auto it = peer.mapped.begin();
         peer.mapped.size() > kMappedPerPeer && it != peer.mapped.end();) {
        Surface& old = surfaces_.at(*it);
        if (old.uses.count(to) != 0) {
            ++it;
            continue;
        }
        old.mappedBy.erase(to);
        peer.mappedAt.erase(old.key);
        send(to, proto::encode(proto::SurfaceGone{old.key}));
        it = peer.mapped.erase(it);
    }
}

std::uint32_t SurfaceRegistry::usesBy(PeerId peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.uses;
}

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

bool SurfaceRegistry::unused(PeerId from, Key key, std::uint32_t uses) {
    auto it = surfaces_.find(key);
    if (it == surfaces_.end()) return false;
    auto u = it->second.uses.find(from);
    if (u == it->second.uses.end() || u->second < uses) return false;
    u->second -= uses;
    if (u->second == 0) it->second.uses.erase(u);
    peers_[from].uses -= uses;
    settle(key);
    return true;
}

void SurfaceRegistry::peerGone(PeerId peer) {
    auto pit = peers_.find(peer);
    if (pit == peers_.end()) return;
    PeerSurfaces gone = std::move(pit->second);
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
    for (Key key : affected) settle(key);
}

void SurfaceRegistry::settle(Key key) {
    auto it = surfaces_.find(key);
    if (it == surfaces_.end()) return;
    Surface& s = it->second;
    if (!s.uses.empty() || s.holds != 0) return;
    if (s.creator != 0) {
        if (s.sends > s.reported) {
            s.reported = s.sends;
            send(s.creator, proto::encode(proto::SurfaceFree{s.number, s.sends}));
        }
        return;
    }
    // Nobody uses it and its creator let go: every peer that maps it forgets it.
    for (PeerId p : s.mappedBy) {
        auto pit = peers_.find(p);
        if (pit == peers_.end()) continue;
        auto at = pit->second.mappedAt.find(key);
        if (at == pit->second.mappedAt.end()) continue;
        pit->second.mapped.erase(at->second);
        pit->second.mappedAt.erase(at);
        send(p, proto::encode(proto::SurfaceGone{key}));
    }
    cv::detail::closeInBackground(std::move(s.fd));
    surfaces_.erase(it);
}

}  // namespace hostosd
