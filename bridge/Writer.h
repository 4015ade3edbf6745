// The sink writer: feedbridge's handle on the camera's sink stream and its buffer queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "bridge/Discovery.h"
#include "hostos/cmio.h"
#include "hostos/media.h"

namespace orvane {

// One frame being written: a pixel buffer of the camera's geometry, its base address locked for
// writing. Writer::prepare makes it; the caller stores kFrameHeight rows of kFrameBytesPerRow
// bytes, row r at base() + r * bytesPerRow(), and hands it to Writer::send. Dropped unsent, it
// unlocks and releases its buffer. Move-only; used by the thread that made it.
class FrameBuffer {
  public:
    FrameBuffer(FrameBuffer&& other) noexcept
        : pixels_(std::move(other.pixels_)),
          locked_(std::exchange(other.locked_, false)),
          base_(other.base_),
          bytesPerRow_(other.bytesPerRow_) {}
    FrameBuffer& operator=(FrameBuffer&&) = delete;
    ~FrameBuffer();

    std::uint8_t* base() const { return base_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }

  private:
    friend class Writer;
    FrameBuffer() = default;
    // Unlocks the base address (once) and gives up the buffer.
    cv::PixelBuffer finish();

    cv::PixelBuffer pixels_;
    bool locked_ = false;
    std::uint8_t* base_ = nullptr;
    std::size_t bytesPerRow_ = 0;
};

// Puts frames into the sink stream's buffer queue one at a time and waits until the camera takes
// each. At most one frame of this writer stands in the queue: prepare refuses a queue that is not
// empty, and send returns only after the frame was removed.
//
// Made once per process by the worker thread and used by it alone: construct, start once, prepare
// and send any number of frames (each after the previous send returned), destroy. Errors are
// std::runtime_error with the codes named below; nothing is retried.
class Writer {
  public:
    // Stores the device (both identifiers non-zero); makes no platform call.
    explicit Writer(Device device) : device_(device) {}
    // Stops the stream if this writer started it; then, if a queue was obtained, removes the
    // callback, takes out and releases every buffer the camera never took, and releases the queue.
    // Never raises.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Obtains the sink stream's queue with `removed` as its callback, then starts the stream.
    // Raises "CAMERA_IO_ERROR" (queue call or start failed) or "CAMERA_QUEUE_MISSING".
    void start();

    // The next frame's pixel buffer (the platform reuses one that no process uses any more),
    // locked for writing. Raises "CAMERA_QUEUE_BUSY" (queue not empty; nothing made) or
    // "CAMERA_IO_ERROR" (the buffer could not be made or locked; nothing is kept).
    FrameBuffer prepare();

    // Unlocks the filled buffer, enqueues it as a sample buffer stamped with the host clock and
    // waits up to 500 ms for its removal. Raises "CAMERA_IO_ERROR" (building or enqueuing failed;
    // whatever was made is released) or "CAMERA_CONSUMER_TIMEOUT" (the buffer stays in the queue
    // for the destructor).
    void send(FrameBuffer buffer);

    // The queue-altered callback, registered without a context value: runs on a platform thread
    // whenever the camera takes a buffer out of the queue, ignores its arguments and signals the
    // process-wide semaphore that send waits on. Touches nothing else.
    static void removed(cmio::ObjectID streamID, void* token, void* refCon);

  private:
    Device device_;
    cm::SimpleQueue queue_;  // none until start obtains it
    bool started_ = false;
};

}  // namespace orvane
