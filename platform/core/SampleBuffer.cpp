// Ready sample buffers: an image buffer, its format description and one timing record.
#include "hostos/media.h"

namespace cm {

// Immutable after creation; shared by any thread. The image buffer's pixels follow the pixel
// buffer's own lock rules.
class SampleBufferObject {
  public:
    // Takes its references by value and moves them in, so the object holds its own share of the
    // image and the format.
    SampleBufferObject(cv::ImageBuffer image, FormatDescription format, SampleTimingInfo timing)
        : image_(std::move(image)), format_(std::move(format)), timing_(timing) {}
    const cv::ImageBuffer& image() const { return image_; }
    const FormatDescription& format() const { return format_; }
    const SampleTimingInfo& timing() const { return timing_; }

  private:
    const cv::ImageBuffer image_;
    const FormatDescription format_;
    // A copy, so the caller's timing record may go away once creation returns.
    const SampleTimingInfo timing_;
};

OSStatus sampleBufferCreateReadyWithImageBuffer(cf::Allocator, const cv::ImageBuffer& imageBuffer,
                                                const FormatDescription& formatDescription,
                                                const SampleTimingInfo* sampleTiming,
                                                SampleBuffer* out) {
    // Everything is checked before *out is written, so a failed call leaves the caller's old
    // handle in place.
    if (out == nullptr || !imageBuffer || !formatDescription || sampleTiming == nullptr) {
        return kSampleBufferError_RequiredParameterMissing;
    }
    // Checked once here; since the members are const, a finished sample buffer keeps the pair that
    // passed.
    if (!videoFormatDescriptionMatchesImageBuffer(formatDescription, imageBuffer)) {
        return kSampleBufferError_InvalidMediaFormat;
    }
    *out = std::make_shared<SampleBufferObject>(imageBuffer, formatDescription, *sampleTiming);
    return kNoErr;
}

cv::ImageBuffer sampleBufferGetImageBuffer(const SampleBuffer& buffer) {
    // Returns a further reference, so the image stays alive after the sample buffer is gone.
    return buffer ? buffer->image() : nullptr;
}

FormatDescription sampleBufferGetFormatDescription(const SampleBuffer& buffer) {
    return buffer ? buffer->format() : nullptr;
}

Time sampleBufferGetPresentationTimeStamp(const SampleBuffer& buffer) {
    // A null buffer reads as an invalid time, which timeCompare places below valid ones, so
    // callers should test for it before ordering.
    return buffer ? buffer->timing().presentationTimeStamp : kTimeInvalid;
}

Time sampleBufferGetDuration(const SampleBuffer& buffer) {
    return buffer ? buffer->timing().duration : kTimeInvalid;
}

Time sampleBufferGetDecodeTimeStamp(const SampleBuffer& buffer) {
    return buffer ? buffer->timing().decodeTimeStamp : kTimeInvalid;
}

}  // namespace cm
