// Numbered test pictures: one way of making them for every test program of the platform.
#include "hostos/testing/Samples.h"

#include <cstring>
#include <memory>
#include <string>

namespace hostos::testing {

// Fills every pixel byte with the number's low byte, then writes the whole number over the first
// eight bytes, where a reader can pick it up again. 258 (0x102) fills with 0x02 and starts with
// 258. At four bytes a pixel, the number needs a row at least two pixels wide. Null on failure.
cv::PixelBuffer numberedPicture(std::uint64_t number, std::size_t width, std::size_t height) {
    // The empty dictionary under this key asks for a buffer backed by an IOSurface with default
    // properties.
    cf::Dictionary attributes;
    attributes.entries[std::string(cv::kPixelBufferIOSurfacePropertiesKey)] =
        std::make_shared<const cf::Dictionary>();
    cv::PixelBuffer buffer;
    if (cv::pixelBufferCreate(cf::kAllocatorDefault, width, height, cv::kPixelFormatType_32BGRA,
                              &attributes, &buffer) != 0 ||
        cv::pixelBufferLockBaseAddress(buffer, 0) != 0) {
        return nullptr;
    }
    auto* base = static_cast<std::uint8_t*>(cv::pixelBufferGetBaseAddress(buffer));
    const std::size_t stride = cv::pixelBufferGetBytesPerRow(buffer);
    for (std::size_t row = 0; row < height; ++row) {
        // Rows may be padded, so they are found by stride while only the visible width is written.
        std::memset(base + row * stride, int(number & 0xff), width * 4);
    }
    std::memcpy(base, &number, sizeof number);
    cv::pixelBufferUnlockBaseAddress(buffer, 0);
    return buffer;
}

cm::SampleBuffer numberedSample(std::uint64_t number, std::size_t width, std::size_t height) {
    const cv::PixelBuffer pixels = numberedPicture(number, width, height);
    cm::FormatDescription format;
    if (!pixels || cm::videoFormatDescriptionCreateForImageBuffer(cf::kAllocatorDefault, pixels,
                                                                  &format) != 0) {
        return nullptr;
    }
    // One thirtieth of a second long, presented at the current host time, with no decode time of
    // its own.
    const cm::SampleTimingInfo timing{
        cm::timeMake(1, 30), cm::clockGetTime(cm::clockGetHostTimeClock()), cm::kTimeInvalid};
    cm::SampleBuffer sample;
    cm::sampleBufferCreateReadyWithImageBuffer(cf::kAllocatorDefault, pixels, format, &timing,
                                               &sample);
    return sample;
}

}  // namespace hostos::testing
