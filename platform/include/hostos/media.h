// Media services: pixel buffers in shared memory, format descriptions, sample buffers, media times,
// the host clock and the simple queue.
//
// Pixel buffers live in sealed-able shared memory (memfd) so that they can be handed to another
// process as a file descriptor and mapped there without copying. Every reference is an RAII handle
// with shared ownership: copying a handle is CVPixelBufferRetain, dropping it is
// CVPixelBufferRelease.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "hostos/cf.h"

namespace cv {

using Return = std::int32_t;
inline constexpr Return kReturnSuccess = 0;
inline constexpr Return kReturnInvalidArgument = -6661;
inline constexpr Return kReturnAllocationFailed = -6662;
inline constexpr Return kReturnInvalidPixelFormat = -6680;
inline constexpr Return kReturnInvalidSize = -6681;

using OSType = std::uint32_t;
inline constexpr OSType kPixelFormatType_32BGRA = 0x42475241;

// Attribute keys of pixelBufferCreate. The IOSurface key (mapped to a dictionary, usually empty)
// asks for a buffer that can cross process boundaries; every buffer of this platform can.
inline constexpr std::string_view kPixelBufferIOSurfacePropertiesKey = "IOSurfaceProperties";
// Integer: rows are padded to a multiple of this many bytes. The platform setting
// HOSTOS_PIXEL_ROW_PADDING (bytes added to every row) applies when the attribute is absent, so that
// tests can give a process padded rows without changing its code.
inline constexpr std::string_view kPixelBufferBytesPerRowAlignmentKey = "BytesPerRowAlignment";

using LockFlags = std::uint64_t;
inline constexpr LockFlags kPixelBufferLock_ReadOnly = 1;

class PixelBufferObject;
// A pixel buffer reference (CVPixelBufferRef / CVImageBufferRef). Empty means none.
using PixelBuffer = std::shared_ptr<PixelBufferObject>;
using ImageBuffer = PixelBuffer;

// Creates a buffer of width x height pixels (each 1 to 16384) in shared memory, zero-filled. Only
// kPixelFormatType_32BGRA is supported. Bytes per row are width x 4 rounded up to the integer
// attribute kPixelBufferBytesPerRowAlignmentKey (1 to 4096) or, without it, width x 4 plus
// HOSTOS_PIXEL_ROW_PADDING. On success writes a new buffer into *out; on failure writes none and
// returns kReturnInvalidPixelFormat, kReturnInvalidSize, kReturnInvalidArgument (bad attribute
// or no out) or kReturnAllocationFailed. Any thread; every call below is safe from any thread.
Return pixelBufferCreate(cf::Allocator allocator, std::size_t width, std::size_t height,
                         OSType pixelFormatType, const cf::Dictionary* attributes,
                         PixelBuffer* out);

// The base address is valid only between lock and unlock. Locks nest and are counted per kind:
// each unlock must carry the flags of a lock still held (kReturnInvalidArgument otherwise). A
// buffer received from another process is mapped read-only; locking it without
// kPixelBufferLock_ReadOnly fails with kReturnInvalidArgument. Locks do not exclude each other
// between threads or processes; writers and readers agree on who touches the pixels when.
Return pixelBufferLockBaseAddress(const PixelBuffer& buffer, LockFlags flags);
Return pixelBufferUnlockBaseAddress(const PixelBuffer& buffer, LockFlags flags);
void* pixelBufferGetBaseAddress(const PixelBuffer& buffer);  // null when not locked
std::size_t pixelBufferGetBytesPerRow(const PixelBuffer& buffer);
std::size_t pixelBufferGetWidth(const PixelBuffer& buffer);
std::size_t pixelBufferGetHeight(const PixelBuffer& buffer);
OSType pixelBufferGetPixelFormatType(const PixelBuffer& buffer);
// Size of the mapping in bytes (bytes per row x height).
std::size_t pixelBufferGetDataSize(const PixelBuffer& buffer);

}  // namespace cv

namespace cm {

using OSStatus = std::int32_t;
inline constexpr OSStatus kNoErr = 0;
inline constexpr OSStatus kParamErr = -50;
inline constexpr OSStatus kSampleBufferError_RequiredParameterMissing = -12731;
// The format description does not match the image buffer (size or pixel format).
inline constexpr OSStatus kSampleBufferError_InvalidMediaFormat = -12743;
inline constexpr OSStatus kFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kSimpleQueueError_QueueIsFull = -12772;
inline constexpr OSStatus kSimpleQueueError_RequiredParameterMissing = -12770;

// ---- Media times ---------------------------------------------------------------------------

using TimeValue = std::int64_t;
using TimeScale = std::int32_t;
using TimeEpoch = std::int64_t;
using TimeFlags = std::uint32_t;
inline constexpr TimeFlags kTimeFlags_Valid = 1;
inline constexpr TimeFlags kTimeFlags_HasBeenRounded = 2;

struct Time {
    TimeValue value = 0;
    TimeScale timescale = 0;
    TimeFlags flags = 0;
    TimeEpoch epoch = 0;
};

inline constexpr Time kTimeInvalid{};

enum class TimeRoundingMethod : std::uint32_t {
    RoundHalfAwayFromZero = 1,
    RoundTowardZero = 2,
    RoundAwayFromZero = 3,
    QuickTime = 4,
    RoundTowardPositiveInfinity = 5,
    RoundTowardNegativeInfinity = 6,
    Default = RoundHalfAwayFromZero,
};
inline constexpr TimeRoundingMethod kTimeRoundingMethod_RoundHalfAwayFromZero =
    TimeRoundingMethod::RoundHalfAwayFromZero;

// A valid time of value/timescale seconds; a timescale <= 0 gives an invalid time.
Time timeMake(TimeValue value, TimeScale timescale);
// -1, 0 or 1. Times compare by value (1/30 equals 2/60); an invalid time is equal to another
// invalid time and less than any valid one.
std::int32_t timeCompare(Time a, Time b);
// The time in a new timescale, rounded as asked; exact integer arithmetic, no floating point.
Time timeConvertScale(Time time, TimeScale newTimescale, TimeRoundingMethod method);
// Dictionary form with the keys "value", "timescale", "flags" and "epoch".
cf::Dictionary timeCopyAsDictionary(Time time, cf::Allocator allocator);
// The time of a dictionary form; kTimeInvalid when a key is missing or of the wrong type.
Time timeMakeFromDictionary(const cf::Dictionary* dictionary);

// ---- Host clock ----------------------------------------------------------------------------

// The host clock: monotonic, in nanoseconds (timescale 1,000,000,000). Under
// hostos::testing::VirtualTime it reads the virtual clock instead.
struct Clock {
    int id = 0;
};
Clock clockGetHostTimeClock();
Time clockGetTime(Clock clock);

// ---- Format descriptions and sample buffers --------------------------------------------------

class FormatDescriptionObject;
using FormatDescription = std::shared_ptr<const FormatDescriptionObject>;
using VideoFormatDescription = FormatDescription;

struct VideoDimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

OSStatus videoFormatDescriptionCreateForImageBuffer(cf::Allocator allocator,
                                                    const cv::ImageBuffer& imageBuffer,
                                                    FormatDescription* out);
VideoDimensions videoFormatDescriptionGetDimensions(const FormatDescription& description);
std::uint32_t formatDescriptionGetMediaSubType(const FormatDescription& description);
// Yes when the description matches the buffer's width, height and pixel format.
bool videoFormatDescriptionMatchesImageBuffer(const FormatDescription& description,
                                              const cv::ImageBuffer& imageBuffer);

struct SampleTimingInfo {
    Time duration;
    Time presentationTimeStamp;
    Time decodeTimeStamp;
};

class SampleBufferObject;
using SampleBuffer = std::shared_ptr<SampleBufferObject>;

// A ready sample buffer holding its own references to the image buffer and the description.
OSStatus sampleBufferCreateReadyWithImageBuffer(cf::Allocator allocator,
                                                const cv::ImageBuffer& imageBuffer,
                                                const FormatDescription& formatDescription,
                                                const SampleTimingInfo* sampleTiming,
                                                SampleBuffer* out);
cv::ImageBuffer sampleBufferGetImageBuffer(const SampleBuffer& buffer);  // none when absent
FormatDescription sampleBufferGetFormatDescription(const SampleBuffer& buffer);
Time sampleBufferGetPresentationTimeStamp(const SampleBuffer& buffer);
Time sampleBufferGetDuration(const SampleBuffer& buffer);
Time sampleBufferGetDecodeTimeStamp(const SampleBuffer& buffer);

// ---- Simple queue ----------------------------------------------------------------------------

// A FIFO of sample-buffer references (CMSimpleQueue). The queue a client obtains for a camera
// stream is backed by the platform daemon; a local one can be made with simpleQueueCreate. Every
// implementation is safe to call from any thread; enqueue refuses none
// (kSimpleQueueError_RequiredParameterMissing) and, when the queue is full,
// kSimpleQueueError_QueueIsFull.
class SimpleQueueObject {
  public:
    virtual ~SimpleQueueObject() = default;
    virtual std::int32_t count() const = 0;
    virtual std::int32_t capacity() const = 0;
    virtual OSStatus enqueue(SampleBuffer element) = 0;
    virtual SampleBuffer dequeue() = 0;
};
using SimpleQueue = std::shared_ptr<SimpleQueueObject>;

// A local queue of at most `capacity` (> 0, else kParamErr) elements.
OSStatus simpleQueueCreate(cf::Allocator allocator, std::int32_t capacity, SimpleQueue* out);
std::int32_t simpleQueueGetCount(const SimpleQueue& queue);
std::int32_t simpleQueueGetCapacity(const SimpleQueue& queue);
// On success the queue holds the reference passed in.
OSStatus simpleQueueEnqueue(const SimpleQueue& queue, SampleBuffer element);
// The oldest element, handed to the caller, or none when the queue is empty.
SampleBuffer simpleQueueDequeue(const SimpleQueue& queue);

}  // namespace cm
