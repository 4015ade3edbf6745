// One pixel surface's shared memory (its memfd and this process's mapping of it), and the thread
// that gives such memory back to the kernel off every thread that serves frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>

#include "hostos/media.h"
#include "hostos_internal/surface_memory.h"
#include "hostos_internal/unique_fd.h"

namespace cv::detail {

struct SurfaceGeometry {
    std::size_t width = 0, height = 0, bytesPerRow = 0;
    OSType format = 0;
    friend bool operator==(const SurfaceGeometry&, const SurfaceGeometry&) = default;
    friend bool operator<(const SurfaceGeometry& a, const SurfaceGeometry& b) {
        return std::tie(a.width, a.height, a.bytesPerRow, a.format) <
               std::tie(b.width, b.height, b.bytesPerRow, b.format);
    }
};

// Immutable after creation except `sharing`, which SurfacePool guards. Shared by the pixel buffers
// over it and, for surfaces this process made, by the pool; the memory goes back to the kernel (on
// the release thread) when the last of them lets go.
class SurfaceMemory {
  public:
    // A new zero-filled writable surface with every page already faulted in, so that no frame
    // pays for first touches; none when the kernel refuses.
    static std::shared_ptr<SurfaceMemory> create(const SurfaceGeometry& geometry);
    // Memory received from another process, mapped read-only after every check of the descriptor
    // (see pixelBufferFromFD). `origin` names the connection it came over (0 for none).
    static std::shared_ptr<SurfaceMemory> fromFD(hostos::UniqueFD fd, std::uint64_t id,
                                                 const SurfaceGeometry& geometry,
                                                 std::uint64_t origin);
    ~SurfaceMemory();
    SurfaceMemory(const SurfaceMemory&) = delete;
    SurfaceMemory& operator=(const SurfaceMemory&) = delete;

    int fd() const { return fd_.get(); }
    void* address() const { return mapping_.address(); }
    std::size_t size() const { return mapping_.size(); }
    std::uint64_t id() const { return id_; }
    const SurfaceGeometry& geometry() const { return geometry_; }
    bool readOnly() const { return readOnly_; }
    std::uint64_t origin() const { return origin_; }

    // What this process knows of other processes' use of a surface it made (SurfacePool.h).
    struct Sharing {
        bool pooled = false;    // the pool keeps it for reuse
        bool inUse = false;     // a pixel buffer of this process is over it
        bool retired = false;   // left the pool: its use elsewhere can no longer be known
        std::uint64_t connection = 0;  // the daemon connection it was last sent over (0: never)
        std::uint64_t sends = 0;       // messages naming it sent over that connection
        std::uint64_t freeAt = 0;      // `sends` as of the daemon's last word that nobody uses it
        // Runs when the memory goes (any thread): the connection that sent it tells the daemon.
        std::function<void()> onGone;
    };
    mutable Sharing sharing;  // guarded by SurfacePool's mutex

  private:
    SurfaceMemory(hostos::UniqueFD fd, hostos::UniqueMapping mapping, std::uint64_t id,
                  const SurfaceGeometry& geometry, bool readOnly, std::uint64_t origin);

    hostos::UniqueFD fd_;
    hostos::UniqueMapping mapping_;
    const std::uint64_t id_;
    const SurfaceGeometry geometry_;
    const bool readOnly_;
    const std::uint64_t origin_;
};

// Unmaps and closes on the process's release thread (started on first use), so that whoever drops
// the last reference to 3.6 MB of pixels does not pay for giving the pages back. Any thread.
void releaseInBackground(hostos::UniqueFD fd, hostos::UniqueMapping mapping);
// Waits until everything handed to the release thread before this call is released (tests).
void drainReleases();

}  // namespace cv::detail
