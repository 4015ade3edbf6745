// Platform-internal access to a pixel buffer's shared memory, for the parts of the platform that
// carry buffers between processes as file descriptors. Never seen by the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "hostos/media.h"
#include "hostos_internal/unique_fd.h"

namespace cv::detail {

// One surface's memory in this process (opaque outside the core): shared by the pixel buffers over
// it; its descriptor and mapping are given back on the release thread when the last one goes.
class SurfaceMemory;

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

// Memory received from another process, mapped read-only. Everything is checked against the
// descriptor itself: a shared-memory file carrying the sharing seals, of exactly bytesPerRow x height
// bytes, with bytesPerRow >= width x 4, a supported format, non-zero sizes within the platform's
// limits and a non-zero surface ID. None (and `fd` closed) on any mismatch. `origin` names what it
// came over (a connection's number), 0 for nothing in particular.
std::shared_ptr<const SurfaceMemory> surfaceFromFD(hostos::UniqueFD fd, std::uint64_t surfaceID,
                                                  std::size_t width, std::size_t height,
                                                  std::size_t bytesPerRow, OSType format,
                                                  std::uint64_t origin);
// A new pixel buffer over received memory; onRelease (if any) runs once, on whichever thread drops
// the buffer's last reference. Locking it without kPixelBufferLock_ReadOnly fails.
PixelBuffer pixelBufferOverSurface(std::shared_ptr<const SurfaceMemory> surface,
                                   std::function<void()> onRelease);
// surfaceFromFD with origin 0, as one buffer.
PixelBuffer pixelBufferFromFD(hostos::UniqueFD fd, std::uint64_t surfaceID, std::size_t width,
                              std::size_t height, std::size_t bytesPerRow, OSType format);

// The memory under a buffer (none for none).
std::shared_ptr<const SurfaceMemory> pixelBufferSurface(const PixelBuffer& buffer);
// What received memory came over (surfaceFromFD's origin); 0 for memory this process made.
std::uint64_t surfaceOrigin(const SurfaceMemory& surface);
std::uint64_t surfaceID(const SurfaceMemory& surface);

// Reuse of the process's own surfaces (pixelBufferCreate takes one that nobody uses anywhere). The
// connection that carries a surface to the daemon reports each message naming it before sending
// (withDescriptor: its descriptor goes along, so the daemon counts afresh, and onGone will run on
// whichever thread drops the memory, so the daemon can be told at once), then passes on the
// daemon's word that no other process uses it (after `sends` such messages), and says when the
// connection broke (surfaces that may still be in use there are never reused). Any thread.
void surfaceNoteSent(const SurfaceMemory& surface, std::uint64_t connection, bool withDescriptor,
                     std::function<void()> onGone = {});
void surfaceMarkFree(std::uint64_t connection, std::uint64_t surfaceID, std::uint64_t sends);
void surfacesConnectionLost(std::uint64_t connection);
// Whether the connection may forget it sent the surface: yes unless the pool may hand it out
// again while another process might still use it.
bool surfaceMayBeForgotten(const SurfaceMemory& surface);
// Surfaces pooled for 32BGRA buffers of this size and stride, and how many of them no buffer of
// this process is over but another process may still use (tests).
std::size_t surfacePoolSize(std::size_t width, std::size_t height, std::size_t bytesPerRow);
std::size_t surfacePoolUsedElsewhere(std::size_t width, std::size_t height,
                                     std::size_t bytesPerRow);
// Closes a surface's descriptor on the process's release thread, so that a caller serving frames
// (the daemon's loop) never pays for the pages the last close gives back. Any thread.
void closeInBackground(hostos::UniqueFD fd);
// Waits until every surface memory dropped so far went back to the kernel (tests).
void drainSurfaceReleases();

// Yes for a buffer mapped read-only (received from another process).
bool pixelBufferIsReadOnly(const PixelBuffer& buffer);

// A writable buffer of 4-byte pixels tagged with any format code, rows of width x 4 bytes, for
// test doubles that stand for pictures this platform does not make (pixelBufferCreate makes
// 32BGRA only). None for sizes outside the platform's limits. Never shared across processes:
// pixelBufferFromFD refuses formats other than 32BGRA.
PixelBuffer pixelBufferCreateWithAnyFormat(std::size_t width, std::size_t height, OSType format);

}  // namespace cv::detail
