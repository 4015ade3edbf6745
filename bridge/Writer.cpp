// The sink writer: buffer queue, stream start and stop, one frame in flight at a time.
#include "bridge/Writer.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/Geometry.h"
#include "hostos/cf.h"
#include "hostos/dispatch.h"

namespace orvane {

namespace {

// Counts removals reported by the platform; removed adds one, send takes one. Created with count 0
// before main runs and never destroyed, so a late callback during process exit finds it alive.
// It counts and is never reset: a removal reported before send waits is not lost.
const dispatch::Semaphore& consumed = *new dispatch::Semaphore(dispatch::semaphoreCreate(0));

constexpr std::int64_t kConsumeTimeoutNS = 500'000'000;

[[noreturn]] void raise(const char* code) {
    throw std::runtime_error(code);
}

}  // namespace

void Writer::removed(cmio::ObjectID, void*, void*) {
    dispatch::semaphoreSignal(consumed);
}

void Writer::start() {
    if (cmio::streamCopyBufferQueue(device_.streamID, &Writer::removed, nullptr, &queue_) != 0) {
        raise("CAMERA_IO_ERROR");
    }
    if (!queue_) raise("CAMERA_QUEUE_MISSING");
    if (cmio::deviceStartStream(device_.deviceID, device_.streamID) != 0) raise("CAMERA_IO_ERROR");
    started_ = true;
}

FrameBuffer::~FrameBuffer() {
    finish();
}

cv::PixelBuffer FrameBuffer::finish() {
    if (std::exchange(locked_, false)) cv::pixelBufferUnlockBaseAddress(pixels_, 0);
    return std::move(pixels_);
}

FrameBuffer Writer::prepare() {
    if (cm::simpleQueueGetCount(queue_) != 0) raise("CAMERA_QUEUE_BUSY");

    cf::Dictionary attributes;
    attributes.entries.emplace(std::string(cv::kPixelBufferIOSurfacePropertiesKey),
                               std::make_shared<const cf::Dictionary>());
    FrameBuffer buffer;
    if (cv::pixelBufferCreate(cf::kAllocatorDefault, kFrameWidth, kFrameHeight, kPixelFormatBGRA,
                              &attributes, &buffer.pixels_) != 0 ||
        cv::pixelBufferLockBaseAddress(buffer.pixels_, 0) != 0) {
        raise("CAMERA_IO_ERROR");
    }
    buffer.locked_ = true;
    buffer.base_ = static_cast<std::uint8_t*>(cv::pixelBufferGetBaseAddress(buffer.pixels_));
    buffer.bytesPerRow_ = cv::pixelBufferGetBytesPerRow(buffer.pixels_);
    if (buffer.base_ == nullptr || buffer.bytesPerRow_ < kFrameBytesPerRow)
        raise("CAMERA_IO_ERROR");
    return buffer;
}

void Writer::send(FrameBuffer buffer) {
    cv::PixelBuffer pixels = buffer.finish();
    cm::FormatDescription description;
    std::int32_t status =
        cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, pixels, &description);
    const cm::SampleTimingInfo timing{
        cm::timeMake(kFrameDurationValue, kFrameDurationTimescale),
        cm::clockGetTime(cm::clockGetHostTimeClock()),
        cm::kTimeInvalid,
    };
    cm::SampleBuffer sample;
    if (status == 0) {
        status = cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, pixels,
                                                            description, &timing, &sample);
    }
    // The sample buffer holds references of its own to both.
    description.reset();
    pixels.reset();
    if (status != 0) raise("CAMERA_IO_ERROR");

    // On success the queue holds the only reference; on failure it is released with the argument.
    if (cm::simpleQueueEnqueue(queue_, std::move(sample)) != 0) raise("CAMERA_IO_ERROR");

    if (dispatch::semaphoreWait(consumed, dispatch::time(dispatch::TIME_NOW, kConsumeTimeoutNS)) !=
        0) {
        raise("CAMERA_CONSUMER_TIMEOUT");
    }
}

Writer::~Writer() {
    if (started_) cmio::deviceStopStream(device_.deviceID, device_.streamID);
    if (!queue_) return;
    {
        cm::SimpleQueue again;  // released at once; removes `removed` as the callback
        cmio::streamCopyBufferQueue(device_.streamID, nullptr, nullptr, &again);
    }
    while (cm::simpleQueueDequeue(queue_)) {
        // each buffer the camera never took is released as it leaves the loop
    }
    queue_.reset();
}

}  // namespace orvane
