// Pixel buffers in sealed shared memory (memfd): creation, locking and the file-descriptor form
// in which they cross processes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "PixelBufferObject.h"
#include "SurfacePool.h"
#include "hostos_internal/surface.h"

namespace cv {

namespace {

// Limits on what the platform maps, for created and for received buffers alike.
constexpr std::size_t kMaxDimension = 16384;
constexpr std::size_t kMaxAlignment = 4096;
// Caps the environment setting and also enters the widest row that surfaceFromFD accepts, so the
// two move together.
constexpr std::size_t kMaxRowPadding = 65536;
constexpr std::size_t kBytesPerPixel = 4;

// HOSTOS_PIXEL_ROW_PADDING: bytes added to every row when the caller asks for no alignment. Read
// once per process; anything but a decimal number up to kMaxRowPadding is ignored.
std::size_t rowPaddingSetting() {
    // The static's initializer runs once even when threads race here; later changes to the
    // environment have no effect.
    static const std::size_t padding = [] {
        const char* text = std::getenv("HOSTOS_PIXEL_ROW_PADDING");
        if (text == nullptr || *text == '\0') return std::size_t{0};
        std::size_t v = 0;
        for (const char* p = text; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') return std::size_t{0};
            v = v * 10 + static_cast<std::size_t>(*p - '0');
            // Tested after each digit, so v never exceeds 65536 * 10 + 9 and a long string of
            // digits cannot overflow it.
            if (v > kMaxRowPadding) return std::size_t{0};
        }
        return v;
    }();
    return padding;
}

// The sign test must come first: fcntl returns -1 on failure, which has all bits set and would
// pass the mask test.
bool hasSharingSeals(int fd) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & hostos::kSurfaceSeals) == hostos::kSurfaceSeals;
}

}  // namespace

Return PixelBufferObject::lock(LockFlags flags) {
    if (flags != 0 && flags != kPixelBufferLock_ReadOnly) return kReturnInvalidArgument;
    const bool readOnly = flags == kPixelBufferLock_ReadOnly;
    // Memory that is read-only can be locked for reading only; the request fails before any count
    // changes.
    if (!readOnly && memory_->readOnly()) return kReturnInvalidArgument;
    // The mutex covers just the count. Locks do not exclude one another, so a write lock succeeds
    // while read locks are held.
    std::lock_guard lock(mutex_);
    if (readOnly) {
        ++readLocks_;
    } else {
        ++writeLocks_;
    }
    return kReturnSuccess;
}

Return PixelBufferObject::unlock(LockFlags flags) {
    if (flags != 0 && flags != kPixelBufferLock_ReadOnly) return kReturnInvalidArgument;
    std::lock_guard lock(mutex_);
    // The flags must match those given to lock: a read lock released with flags 0 fails, or takes
    // down another holder's write count.
    std::uint32_t& count = flags == kPixelBufferLock_ReadOnly ? readLocks_ : writeLocks_;
    if (count == 0) return kReturnInvalidArgument;
    --count;
    return kReturnSuccess;
}

void* PixelBufferObject::baseAddress() const {
    std::lock_guard lock(mutex_);
    // Either kind of lock, held by any caller, exposes the address; the counts do not record who
    // holds them.
    return readLocks_ + writeLocks_ > 0 ? memory_->address() : nullptr;
}

Return pixelBufferCreate(cf::Allocator, std::size_t width, std::size_t height,
                         OSType pixelFormatType, const cf::Dictionary* attributes,
                         PixelBuffer* out) {
    if (out == nullptr) return kReturnInvalidArgument;
    *out = nullptr;
    if (pixelFormatType != kPixelFormatType_32BGRA) return kReturnInvalidPixelFormat;
    // Besides refusing empty images, the bounds keep the row size below small: 16384 * 4 is 65536
    // bytes before alignment or padding.
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
        return kReturnInvalidSize;
    }

    std::size_t bytesPerRow = width * kBytesPerPixel;
    const cf::Value* alignmentValue =
        attributes ? attributes->find(kPixelBufferBytesPerRowAlignmentKey) : nullptr;
    if (alignmentValue != nullptr) {
        const auto* alignment = std::get_if<std::int64_t>(alignmentValue);
        // get_if yields null when the value holds another type. The sign is tested before the
        // cast, which would turn a negative alignment into a huge one.
        if (alignment == nullptr || *alignment <= 0 ||
            static_cast<std::uint64_t>(*alignment) > kMaxAlignment) {
            return kReturnInvalidArgument;
        }
        const auto a = static_cast<std::size_t>(*alignment);
        // Rounds up to a multiple of a, which need not be a power of two: width 10 gives 40 bytes,
        // and with a = 64, (40 + 63) / 64 * 64 = 64.
        bytesPerRow = (bytesPerRow + a - 1) / a * a;
    } else {
        // Padding applies only when no alignment was given, so callers have to step rows by
        // pixelBufferGetBytesPerRow, not by width * 4.
        bytesPerRow += rowPaddingSetting();
    }
    *out = detail::SurfacePool::instance().take({width, height, bytesPerRow, pixelFormatType});
    // An empty handle from the pool is reported as an allocation failure, and *out is then null as
    // for the failures above.
    return *out ? kReturnSuccess : kReturnAllocationFailed;
}

Return pixelBufferLockBaseAddress(const PixelBuffer& buffer, LockFlags flags) {
    if (!buffer) return kReturnInvalidArgument;
    return buffer->lock(flags);
}

Return pixelBufferUnlockBaseAddress(const PixelBuffer& buffer, LockFlags flags) {
    if (!buffer) return kReturnInvalidArgument;
    return buffer->unlock(flags);
}

void* pixelBufferGetBaseAddress(const PixelBuffer& buffer) {
    return buffer ? buffer->baseAddress() : nullptr;
}

std::size_t pixelBufferGetBytesPerRow(const PixelBuffer& buffer) {
    return buffer ? buffer->bytesPerRow() : 0;
}

std::size_t pixelBufferGetWidth(const PixelBuffer& buffer) {
    return buffer ? buffer->width() : 0;
}

std::size_t pixelBufferGetHeight(const PixelBuffer& buffer) {
    return buffer ? buffer->height() : 0;
}

OSType pixelBufferGetPixelFormatType(const PixelBuffer& buffer) {
    return buffer ? buffer->format() : 0;
}

std::size_t pixelBufferGetDataSize(const PixelBuffer& buffer) {
    return buffer ? buffer->dataSize() : 0;
}

namespace detail {

int pixelBufferFD(const PixelBuffer& buffer) {
    return buffer ? buffer->fd() : -1;
}

// 0 stands for no buffer; surfaceFromFD refuses 0 as an ID for the same reason.
std::uint64_t pixelBufferSurfaceID(const PixelBuffer& buffer) {
    return buffer ? buffer->surfaceID() : 0;
}

bool pixelBufferIsReadOnly(const PixelBuffer& buffer) {
    // A null buffer also gives false, so false alone does not mean that there is something to
    // write to.
    return buffer && buffer->readOnly();
}

// Allocates directly instead of through the pool, with no row padding and no check of the format;
// rows are sized at 4 bytes per pixel whatever the format is.
PixelBuffer pixelBufferCreateWithAnyFormat(std::size_t width, std::size_t height, OSType format) {
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
        return nullptr;
    }
    auto memory = detail::SurfaceMemory::create({width, height, width * kBytesPerPixel, format});
    return memory ? std::make_shared<PixelBufferObject>(std::move(memory)) : nullptr;
}

bool pixelBufferSealForSharing(const PixelBuffer& buffer) {
    if (!buffer) return false;
    const int fd = buffer->fd();
    if (hasSharingSeals(fd)) return true;
    // Racing sealers are harmless: adding seals that are already there succeeds, and once
    // F_SEAL_SEAL is on, a late F_ADD_SEALS fails but the check below still finds the seals.
    (void)::fcntl(fd, F_ADD_SEALS, hostos::kSurfaceSeals);
    // The result rests on reading the seals back, not on what the call above returned.
    return hasSharingSeals(fd);
}

std::shared_ptr<const SurfaceMemory> surfaceFromFD(hostos::UniqueFD fd, std::uint64_t surfaceID,
                                                  std::size_t width, std::size_t height,
                                                  std::size_t bytesPerRow, OSType format,
                                                  std::uint64_t origin) {
    if (!fd || surfaceID == 0 || format != kPixelFormatType_32BGRA) return nullptr;
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
        return nullptr;
    }
    // Rows may not be shorter than their pixels nor wider than creation could make them: for width
    // 10 the range is 40 to 40 + 65536 + 4096 = 69672 bytes.
    if (bytesPerRow < width * kBytesPerPixel ||
        bytesPerRow > width * kBytesPerPixel + kMaxRowPadding + kMaxAlignment) {
        return nullptr;
    }
    return SurfaceMemory::fromFD(std::move(fd), surfaceID, {width, height, bytesPerRow, format},
                                 origin);
}

// Each call makes a new buffer with its own lock counts and release callback, so several buffers
// can stand over one surface. With a null surface, onRelease is dropped without being called.
PixelBuffer pixelBufferOverSurface(std::shared_ptr<const SurfaceMemory> surface,
                                   std::function<void()> onRelease) {
    if (!surface) return nullptr;
    // The cast only meets the constructor's type; PixelBufferObject::lock still refuses write
    // locks when the memory is read-only.
    return std::make_shared<PixelBufferObject>(std::const_pointer_cast<SurfaceMemory>(surface),
                                               std::move(onRelease));
}

PixelBuffer pixelBufferFromFD(hostos::UniqueFD fd, std::uint64_t surfaceID, std::size_t width,
                              std::size_t height, std::size_t bytesPerRow, OSType format) {
    // A descriptor that fails the checks gives a null surface, which passes through as a null
    // buffer. Origin 0 and an empty callback mean nobody is told when this use ends.
    return pixelBufferOverSurface(
        surfaceFromFD(std::move(fd), surfaceID, width, height, bytesPerRow, format, 0), {});
}

std::shared_ptr<const SurfaceMemory> pixelBufferSurface(const PixelBuffer& buffer) {
    // The caller shares ownership of the memory, not of the buffer: the buffer's release callback
    // still runs when its last handle goes, even if this pointer lives on.
    return buffer ? buffer->memory() : nullptr;
}

std::uint64_t surfaceOrigin(const SurfaceMemory& surface) {
    return surface.origin();
}

std::uint64_t surfaceID(const SurfaceMemory& surface) {
    return surface.id();
}

void surfaceNoteSent(const SurfaceMemory& surface, std::uint64_t connection, bool withDescriptor,
                     std::function<void()> onGone) {
    // Read-only surfaces are left out of the pool's records, and onGone is then discarded without
    // being called.
    if (surface.readOnly()) return;
    SurfacePool::instance().noteSent(surface, connection, withDescriptor, std::move(onGone));
}

void surfaceMarkFree(std::uint64_t connection, std::uint64_t surfaceID, std::uint64_t sends) {
    SurfacePool::instance().markFree(connection, surfaceID, sends);
}

void surfacesConnectionLost(std::uint64_t connection) {
    SurfacePool::instance().connectionLost(connection);
}

bool surfaceMayBeForgotten(const SurfaceMemory& surface) {
    return SurfacePool::instance().mayBeForgotten(surface);
}

std::size_t surfacePoolSize(std::size_t width, std::size_t height, std::size_t bytesPerRow) {
    // The format is fixed because pixelBufferCreate takes only this one from the pool. bytesPerRow
    // has to be the final row size, with alignment or padding included.
    return SurfacePool::instance().pooled({width, height, bytesPerRow, kPixelFormatType_32BGRA});
}

std::size_t surfacePoolUsedElsewhere(std::size_t width, std::size_t height,
                                     std::size_t bytesPerRow) {
    return SurfacePool::instance().usedElsewhere(
        {width, height, bytesPerRow, kPixelFormatType_32BGRA});
}

void closeInBackground(hostos::UniqueFD fd) {
    // The empty mapping fills the second argument, as there is only a descriptor to release here.
    releaseInBackground(std::move(fd), hostos::UniqueMapping());
}

void drainSurfaceReleases() {
    drainReleases();
}

}  // namespace detail

}  // namespace cv
