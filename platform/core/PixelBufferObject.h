// The object behind a cv::PixelBuffer handle: a surface's memory and the lock state of this one
// use of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "SurfaceMemory.h"
#include "hostos/media.h"

namespace cv {

// Immutable after construction except the lock counts, which any thread may change under mutex_.
// The pixels themselves are guarded by the callers' lock/unlock discipline, as on every platform
// with shared pixel memory. `onRelease` runs once, on whichever thread drops the last reference:
// it tells the surface's owner (the pool, or the connection that received it) that this use ended.
class PixelBufferObject {
  public:
    PixelBufferObject(std::shared_ptr<detail::SurfaceMemory> memory,
                      std::function<void()> onRelease = {})
        : memory_(std::move(memory)), onRelease_(std::move(onRelease)) {}
    ~PixelBufferObject() {
        if (onRelease_) onRelease_();
    }
    PixelBufferObject(const PixelBufferObject&) = delete;
    PixelBufferObject& operator=(const PixelBufferObject&) = delete;

    Return lock(LockFlags flags);
    Return unlock(LockFlags flags);
    void* baseAddress() const;

    const std::shared_ptr<detail::SurfaceMemory>& memory() const { return memory_; }
    int fd() const { return memory_->fd(); }
    std::uint64_t surfaceID() const { return memory_->id(); }
    std::size_t width() const { return memory_->geometry().width; }
    std::size_t height() const { return memory_->geometry().height; }
    std::size_t bytesPerRow() const { return memory_->geometry().bytesPerRow; }
    OSType format() const { return memory_->geometry().format; }
    std::size_t dataSize() const { return memory_->size(); }
    bool readOnly() const { return memory_->readOnly(); }

  private:
    const std::shared_ptr<detail::SurfaceMemory> memory_;
    const std::function<void()> onRelease_;

    mutable std::mutex mutex_;
    std::uint32_t readLocks_ = 0;   // guarded by mutex_
    std::uint32_t writeLocks_ = 0;  // guarded by mutex_
};

}  // namespace cv
