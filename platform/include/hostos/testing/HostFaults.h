// Test-only hooks of the camera host. They exist so that the platform's own test extension
// (hostos-test-extension) can make the daemon fail, for every client, the calls that a camera
// client makes: a property read, a buffer-queue request, an enqueue, so that a buffer-queue request
// can succeed without giving a queue, and so that it can fire a client's queue-altered callback
// without taking a buffer. A deliverable never calls them; they only ever affect the calling
// extension's own objects.
#pragma once

#include <cstdint>

#include "hostos/cmio.h"
#include "hostos/cmio_extension.h"

namespace hostos::testing {

// Pseudo-selectors for failOn*: not properties but operations on a stream.
inline constexpr std::uint32_t kHostFaultBufferQueue = 1;  // cmio::streamCopyBufferQueue
inline constexpr std::uint32_t kHostFaultEnqueue = 2;      // cm::simpleQueueEnqueue on its queue
// cmio::streamCopyBufferQueue answers 0 but writes no queue (and registers no callback); the
// status given with this fault is not used.
inline constexpr std::uint32_t kHostFaultNoBufferQueue = 3;

// Before cmio::ExtensionProvider::startServiceWithProvider: every client's read of `selector` on
// the device (or stream), or the operation named by a kHostFault* value, fails with `status`. The
// faults travel with the provider's registration; later calls have no effect.
void failOnDevice(const cmio::ExtensionDeviceRef& device, std::uint32_t selector,
                  cmio::OSStatus status = cmio::kCMIOHardwareUnspecifiedError);
void failOnStream(const cmio::ExtensionStreamRef& stream, std::uint32_t selector,
                  cmio::OSStatus status = cmio::kCMIOHardwareUnspecifiedError);

// After publication, on the provider's client queue: fires the queue-altered callback of the
// client's buffer queue for this stream once, without taking any buffer. False when the stream is
// not published.
bool signalQueueAltered(const cmio::ExtensionStreamRef& stream,
                        const cmio::ExtensionClientRef& client);

// How many surface descriptors (pixel-buffer memfds) this process has received from the daemon.
std::uint64_t receivedSurfaceCount();

}  // namespace hostos::testing
