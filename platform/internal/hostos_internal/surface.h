// Platform-internal access to a pixel buffer's shared memory, for the parts of the platform that
// carry buffers between processes as file descriptors. Never seen by the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostos/media.h"
#include "hostos_internal/unique_fd.h"

namespace cv::detail {

// The buffer's memfd, still owned by the buffer (valid while the buffer lives); -1 for none.
// Send a duplicate or pass it to sendmsg directly; never close it.
int pixelBufferFD(const PixelBuffer& buffer);

// An identifier of the buffer's memory, unique across processes and time (64 random bits drawn at
// creation, never 0), kept by every process that maps it, so a receiver can keep one mapping per
// surface while the surface lives. 0 for none.
std::uint64_t pixelBufferSurfaceID(const PixelBuffer& buffer);

// Seals the buffer's memory for sharing (no new writable mapping, no resize, no seal change).
// Idempotent, any thread. True when the memory carries the seals afterwards (also for a received
// buffer); false for none or when the kernel refuses. The creator keeps writing through its lock.
bool pixelBufferSealForSharing(const PixelBuffer& buffer);

// A buffer over memory received from another process, mapped read-only. Everything is checked
// against the descriptor itself: a shared-memory file carrying the sharing seals, of exactly
// bytesPerRow x height bytes, with bytesPerRow >= width x 4, a supported format, non-zero sizes
// within the platform's limits and a non-zero surface ID. None (and `fd` closed) on any mismatch.
// Locking the result without kPixelBufferLock_ReadOnly fails.
PixelBuffer pixelBufferFromFD(hostos::UniqueFD fd, std::uint64_t surfaceID, std::size_t width,
                              std::size_t height, std::size_t bytesPerRow, OSType format);

// Yes for a buffer mapped read-only (received from another process).
bool pixelBufferIsReadOnly(const PixelBuffer& buffer);

// A writable buffer of 4-byte pixels tagged with any format code, rows of width x 4 bytes, for
// test doubles that stand for pictures this platform does not make (pixelBufferCreate makes
// 32BGRA only). None for sizes outside the platform's limits. Never shared across processes:
// pixelBufferFromFD refuses formats other than 32BGRA.
PixelBuffer pixelBufferCreateWithAnyFormat(std::size_t width, std::size_t height, OSType format);

}  // namespace cv::detail
