// The pixel formats the PipeWire nodes offer, how a frame of each is laid out in one buffer, and
// the conversion from the camera's BGRA into each (libyuv).
#pragma once

#include <spa/param/video/raw.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hostos::tools::pipewire {

enum class PixelFormat { I420, NV12, YUY2, BGRA, BGRx };

// Where the planes of one frame lie in its buffer: GStreamer's default layout for the format
// (rows rounded up to 4 bytes, planes back to back), which is what consumers of a one-block
// PipeWire buffer assume.
struct FrameLayout {
    std::uint32_t planes = 1;
    std::uint32_t stride[3] = {};
    std::size_t offset[3] = {};
    std::size_t size = 0;  // bytes of the whole frame
};

FrameLayout frameLayout(PixelFormat format, std::uint32_t width, std::uint32_t height);

spa_video_format spaFormat(PixelFormat format);
// None for a format the nodes never offer.
std::optional<PixelFormat> fromSpa(std::uint32_t format);
// "I420", "NV12", "YUY2", "BGRA", "BGRx" (the names GStreamer and PipeWire use).
const char* formatName(PixelFormat format);
// Yes for the YUV formats, which are BT.601 with limited range.
bool isYuv(PixelFormat format);

// Writes the picture (`height` rows of `width` BGRA pixels, `stride` bytes apart) into `to` in
// `format`, laid out as frameLayout() says; `to` holds at least frameLayout().size bytes. BGRA and
// BGRx are a copy; the YUV formats are libyuv's BT.601 limited-range conversion, chroma averaged
// over each 2 × 2 (I420, NV12) or 2 × 1 (YUY2) block.
void convertFrame(PixelFormat format, const std::uint8_t* bgra, std::size_t stride,
                  std::uint32_t width, std::uint32_t height, std::uint8_t* to);

}  // namespace hostos::tools::pipewire
