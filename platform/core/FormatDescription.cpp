// Video format descriptions made from image buffers: width, height and pixel format.
#include "hostos/media.h"

namespace cm {

// Immutable; shared by any thread.
class FormatDescriptionObject {
  public:
    FormatDescriptionObject(VideoDimensions dimensions, std::uint32_t subType)
        : dimensions_(dimensions), subType_(subType) {}
    VideoDimensions dimensions() const { return dimensions_; }
    std::uint32_t subType() const { return subType_; }

  private:
    const VideoDimensions dimensions_;
    const std::uint32_t subType_;
};

// Copies the size and pixel format and keeps no hold on the buffer, so one description can serve
// many buffers: SurfaceReceiver makes one when a surface's descriptor arrives and reuses it for
// each frame over that surface.
OSStatus videoFormatDescriptionCreateForImageBuffer(cf::Allocator,
                                                    const cv::ImageBuffer& imageBuffer,
                                                    FormatDescription* out) {
    // On this error *out keeps whatever it held before.
    if (out == nullptr || !imageBuffer) return kFormatDescriptionError_InvalidParameter;
    const VideoDimensions dimensions{
        static_cast<std::int32_t>(cv::pixelBufferGetWidth(imageBuffer)),
        static_cast<std::int32_t>(cv::pixelBufferGetHeight(imageBuffer))};
    *out = std::make_shared<const FormatDescriptionObject>(
        dimensions, cv::pixelBufferGetPixelFormatType(imageBuffer));
    return kNoErr;
}

// A null description gives default dimensions rather than an error, so callers need no check
// first.
VideoDimensions videoFormatDescriptionGetDimensions(const FormatDescription& description) {
    return description ? description->dimensions() : VideoDimensions{};
}

std::uint32_t formatDescriptionGetMediaSubType(const FormatDescription& description) {
    return description ? description->subType() : 0;
}

// Bytes per row are not compared: two 640x480 buffers of one pixel format match the same
// description even if their rows are padded differently.
bool videoFormatDescriptionMatchesImageBuffer(const FormatDescription& description,
                                              const cv::ImageBuffer& imageBuffer) {
    if (!description || !imageBuffer) return false;
    const VideoDimensions d = description->dimensions();
    // The signs are tested before the casts to size_t, which would turn a negative value into a
    // huge one.
    return d.width >= 0 && d.height >= 0 &&
           static_cast<std::size_t>(d.width) == cv::pixelBufferGetWidth(imageBuffer) &&
           static_cast<std::size_t>(d.height) == cv::pixelBufferGetHeight(imageBuffer) &&
           description->subType() == cv::pixelBufferGetPixelFormatType(imageBuffer);
}

}  // namespace cm
