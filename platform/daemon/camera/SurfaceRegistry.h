// The camera host's surfaces: their identities (the daemon's keys and each creator's own numbers),
// which peers hold them mapped (so that a descriptor crosses to a peer once), and which peers use
// them (each delivery to a peer is a use until the peer gives it back). It tells a creator when no
// other process uses its surface, so that the creator may write it again, and the peers that map a
// surface when it is gone.
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "Service.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"

namespace hostosd {

class SurfaceRegistry {
  public:
    using Key = std::uint64_t;
    // Surfaces a peer holds mapped on the daemon's word; beyond it, the oldest it does not use is
    // dropped (SurfaceGone).
    static constexpr std::size_t kMappedPerPeer = 64;
    // Surfaces of its own a peer may have announced and not released; beyond it, it is cut off.
    static constexpr std::size_t kOwnPerPeer = 256;

    // `send` carries SurfaceFree and SurfaceGone to a peer. Each surface's descriptor counts
    // against its creator's user's budget of descriptors in `budget` while the surface lives
    // (none: no budget).
    explicit SurfaceRegistry(std::function<void(PeerId, ipc::Message)> send,
                             DaemonContext* budget = nullptr);
    ~SurfaceRegistry();
    SurfaceRegistry(const SurfaceRegistry&) = delete;
    SurfaceRegistry& operator=(const SurfaceRegistry&) = delete;

    // The daemon's own use of a surface while a sample naming it is in its hands (a writer's buffer
    // in a sink queue, a frame being fanned out). Move-only; empty when default-made.
    class Hold {
      public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();
        Key key() const { return key_; }
        explicit operator bool() const { return registry_ != nullptr; }

      private:
        friend class SurfaceRegistry;
        Hold(SurfaceRegistry* registry, Key key);
        void reset();
        SurfaceRegistry* registry_ = nullptr;
        Key key_ = 0;
    };

    // The surface a sample from `from` names, held. Takes the descriptor from `raw` when the sample
    // brings one. Empty with *violation for a descriptor that fails its checks (not a sealed
    // memfd of exactly the announced size), a number announced twice, too many surfaces, a number
    // or key `from` may not name (not its own, or delivered to it and no longer used by it), a
    // geometry other than the surface's, or a new surface past its user's descriptor budget.
    Hold receive(PeerId from, hostos::ipc::proto::Sample& sample, ipc::Message& raw,
                 bool* violation);

    // The sample as `to` receives it: the daemon's key, and the descriptor in *fd when `to` does
    // not map the surface yet. Call delivered() once the message went out: that counts the use.
    hostos::ipc::proto::Sample outgoing(PeerId to, const Hold& surface,
                                        const hostos::ipc::proto::Sample& as, ipc::UniqueFd* fd);
    void delivered(PeerId to, const Hold& surface, bool withDescriptor);
    // Like delivered, but no use: `to` maps the surface (a sink ring's slot names it).
    void mapped(PeerId to, const Hold& surface, bool withDescriptor);

    // A sink ring's slot (hostos_ipc/SinkRing.h): its counters in the daemon's read-only mappings
    // of the writer's and the camera's page, valid until unbindRing, and the camera that takes it.
    struct RingSlot {
        const std::atomic<std::uint64_t>* enqueued = nullptr;
        const std::atomic<std::uint64_t>* taken = nullptr;
        const std::atomic<std::uint64_t>* skipped = nullptr;
        PeerId taker = 0;
    };
    // The held surface, `from`'s own, becomes the slot: from now on each take the camera's page
    // shows is a use by the taker, counted whenever the daemon looks at the surface, and the
    // surface is in use while the slot is enqueued and not settled; it lives while bound. A surface
    // may be a slot of several rings at once (a writer's fresh ring while its old one closes).
    // False when it is not `from`'s own or is that slot already.
    bool bindRing(PeerId from, const Hold& surface, const RingSlot& slot);
    // That slot's ring goes (its camera takes no more): the last takes are counted, then the
    // surface is no slot of it any more.
    void unbindRing(Key key, const RingSlot& slot);
    // Deliveries to `peer` that it has not given back, over all surfaces.
    std::uint32_t usesBy(PeerId peer) const;

    // SurfaceReleased: the creator forgets its number. False (a violation) for a number it does
    // not have.
    bool released(PeerId from, std::uint64_t number);
    // SurfaceUnused: false (a violation, nothing counted) unless `from` has at least `uses`
    // deliveries of that surface outstanding.
    bool unused(PeerId from, Key key, std::uint32_t uses);
    // Everything the peer had goes: its uses end, its own surfaces lose their creator.
    void peerGone(PeerId peer);
    // From now on no message goes out (the host is being destroyed).
    void quiet() { quiet_ = true; }

    // Surfaces alive (tests and the fuzzer).
    std::size_t size() const { return surfaces_.size(); }

  private:
    struct Surface {
        Key key = 0;
        PeerId creator = 0;        // 0 once the creator released it or left
        std::uint64_t number = 0;  // in the creator's numbering
        ipc::UniqueFd fd;
        bool counted = false;  // its descriptor counts against the budget of user `uid`
        uid_t uid = 0;
        std::uint32_t width = 0, height = 0, bytesPerRow = 0, pixelFormat = 0;
        std::uint64_t sends = 0;     // the creator's messages naming it since its descriptor came
        std::uint64_t reported = 0;  // `sends` as last told to the creator with SurfaceFree
        std::uint32_t holds = 0;
        std::map<PeerId, std::uint32_t> uses;
        std::set<PeerId> mappedBy;
        struct Bound {
            RingSlot slot;
            std::uint64_t takenSeen = 0;  // takes counted as uses so far
        };
        std::vector<Bound> rings;
    };
    struct PeerSurfaces {
        std::map<std::uint64_t, Key> own;  // the peer's numbers of surfaces it created
        std::list<Key> mapped;             // oldest first
        std::map<Key, std::list<Key>::iterator> mappedAt;
        std::uint32_t uses = 0;
    };

    void hold(Key key);
    void unhold(Key key);
    // Tells the creator when nobody else uses the surface; destroys it when its creator is gone
    // too.
    void settle(Key key);
    // Counts the takers' takes of a bound surface since the last look; whether an entry naming it
    // is not settled yet.
    bool syncRing(Surface& s);
    // How many of the camera's takes one look counts at most (a camera's page is untrusted).
    static constexpr std::uint64_t kTakesPerLook = 1u << 16;
    void send(PeerId to, ipc::Message m);

    std::function<void(PeerId, ipc::Message)> send_;
    DaemonContext* budget_;
    std::map<Key, Surface> surfaces_;
    std::map<PeerId, PeerSurfaces> peers_;
    Key nextKey_ = 1;
    bool quiet_ = false;
};

}  // namespace hostosd
