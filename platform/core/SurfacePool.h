// The process's pool of its own pixel surfaces, per geometry, and what it knows of their use by
// other processes: a surface is taken for a new pixel buffer only when no pixel buffer of this
// process is over it and the daemon said that no other process uses it since it was last sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "SurfaceMemory.h"

namespace cv::detail {

// Any thread; one mutex guards the pool and every surface's `sharing`.
class SurfacePool {
  public:
    // Surfaces kept per geometry. Past it a buffer gets a surface of its own, freed with it.
    static constexpr std::size_t kPerGeometry = 8;

    static SurfacePool& instance();

    // A writable buffer over a surface that nobody uses (of the pooled ones, the one that became
    // free last: given back here or, for one another process used, freed by the daemon's word;
    // or a fresh one past the bound); none when the kernel refuses memory.
    PixelBuffer take(const SurfaceGeometry& geometry);

    // The connection is about to send a message naming the surface; withDescriptor when the
    // descriptor goes along (the daemon starts counting afresh), and then onGone replaces what runs
    // when the surface's memory goes.
    void noteSent(const SurfaceMemory& surface, std::uint64_t connection, bool withDescriptor,
                  std::function<void()> onGone);
    // The daemon's word that no other process uses the surface `id` after `sends` messages naming
    // it over `connection`.
    void markFree(std::uint64_t connection, std::uint64_t id, std::uint64_t sends);
    // Whether the connection may forget having sent it: not pooled, or nobody else uses it.
    bool mayBeForgotten(const SurfaceMemory& surface);
    // The connection broke: surfaces that others might still be using there leave the pool.
    void connectionLost(std::uint64_t connection);

    // Surfaces pooled for this geometry (tests).
    std::size_t pooled(const SurfaceGeometry& geometry);
    // Of those, the ones no buffer of this process is over that another process may still use.
    std::size_t usedElsewhere(const SurfaceGeometry& geometry);

  private:
    SurfacePool() = default;
    void giveBack(const std::shared_ptr<SurfaceMemory>& surface);
    // Puts a pooled surface that nobody uses any more last in its pool's order.
    void becameFreeLocked(const std::shared_ptr<SurfaceMemory>& surface);
    static bool freeElsewhereLocked(const SurfaceMemory::Sharing& s) {
        return s.connection == 0 || s.sends == s.freeAt;
    }

    std::mutex mutex_;
    std::map<SurfaceGeometry, std::vector<std::shared_ptr<SurfaceMemory>>> pools_;  // guarded
};

}  // namespace cv::detail
