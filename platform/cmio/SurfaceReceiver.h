// The surfaces this process received from the daemon over one connection: each stays mapped until
// the daemon says it is gone (SurfaceGone), whether or not a buffer over it lives, so that a frame
// on a surface already mapped costs no descriptor and no mapping. Each delivery becomes a buffer of
// its own over the kept mapping: one use of the surface, given back (giveBack) when that buffer
// goes, on whatever thread.
//
// The connection's reader thread only; giveBack runs on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "hostos/media.h"
#include "hostos_internal/surface.h"
#include "hostos_ipc/Protocol.h"

namespace cmio::detail {

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

// A surface mapped, with the format of buffers over it.
struct KeptSurface {
    std::shared_ptr<const cv::detail::SurfaceMemory> memory;
    cm::FormatDescription format;
};

class SurfaceReceiver {
  public:
    // Tells the daemon that `uses` deliveries of the surface `key` ended.
    using GiveBack = std::function<void(std::uint64_t key, std::uint32_t uses)>;

    explicit SurfaceReceiver(std::uint64_t connection) : connection_(connection) {}
    // Set once, before the first sample.
    void setGiveBack(GiveBack giveBack) { giveBack_ = std::move(giveBack); }

    // The sample buffer a message describes, its picture mapped from the descriptor in m (taken
    // from it) or from the surface already held. None when the daemon names a surface this process
    // does not hold or the memory fails its checks; that delivery is given back at once.
    cm::SampleBuffer sample(const proto::Sample& s, ipc::Message& m);
    // The surface a message names (mapped from the descriptor it brings, or held already), kept
    // without a use: a sink ring's slot, a surface a frame table will name. None when it is not
    // held or fails its checks.
    std::optional<KeptSurface> keep(const proto::Sample& s, ipc::Message& m);
    // The sample buffer of a frame from a frame table, over the surface already held (s names no
    // descriptor); `release` runs once when that buffer goes, or at once when there is none.
    cm::SampleBuffer sampleHeld(const proto::Sample& s, std::function<void()> release);
    // A buffer over a kept surface for one use of it; `onRelease` runs when the buffer goes, also
    // when it is refused here because the sample does not fit the surface.
    static cm::SampleBuffer over(const KeptSurface& surface, const proto::Sample& s,
                                 std::function<void()> onRelease);
    void gone(std::uint64_t key) { received_.erase(key); }
    void clear() { received_.clear(); }

    // Surface descriptors received over every connection of this process (for tests).
    static std::uint64_t count() { return count_.load(); }

  private:
    using Received = KeptSurface;
    const std::uint64_t connection_;
    GiveBack giveBack_;
    std::map<std::uint64_t, Received> received_;
    static inline std::atomic<std::uint64_t> count_{0};
};

}  // namespace cmio::detail
