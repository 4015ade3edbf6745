// The object behind a cv::PixelBuffer handle: one memfd, its mapping and the lock state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "hostos/media.h"
#include "hostos_internal/surface_memory.h"
#include "hostos_internal/unique_fd.h"

namespace cv {

// Immutable after construction except the lock counts, which any thread may change under mutex_.
// The pixels themselves are guarded by the callers' lock/unlock discipline, as on every platform
// with shared pixel memory.
class PixelBufferObject {
  public:
    PixelBufferObject(hostos::UniqueFD fd, hostos::UniqueMapping mapping, std::uint64_t surfaceID,
                      std::size_t width, std::size_t height, std::size_t bytesPerRow, OSType format,
                      bool readOnly)
        : fd_(std::move(fd)),
          mapping_(std::move(mapping)),
          surfaceID_(surfaceID),
          width_(width),
          height_(height),
          bytesPerRow_(bytesPerRow),
          format_(format),
          readOnly_(readOnly) {}

    Return lock(LockFlags flags);
    Return unlock(LockFlags flags);
    void* baseAddress() const;

    int fd() const { return fd_.get(); }
    std::uint64_t surfaceID() const { return surfaceID_; }
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    OSType format() const { return format_; }
    std::size_t dataSize() const { return mapping_.size(); }
    bool readOnly() const { return readOnly_; }

  private:
    const hostos::UniqueFD fd_;
    const hostos::UniqueMapping mapping_;
    const std::uint64_t surfaceID_;
    const std::size_t width_;
    const std::size_t height_;
    const std::size_t bytesPerRow_;
    const OSType format_;
    const bool readOnly_;

    mutable std::mutex mutex_;
    std::uint32_t readLocks_ = 0;   // guarded by mutex_
    std::uint32_t writeLocks_ = 0;  // guarded by mutex_
};

}  // namespace cv
