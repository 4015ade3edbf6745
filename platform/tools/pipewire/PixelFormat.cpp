// Frame layouts of the offered pixel formats and the conversion from BGRA into them.
#include "tools/pipewire/PixelFormat.h"

#include <libyuv/convert_from_argb.h>

#include <cstring>

namespace hostos::tools::pipewire {

namespace {

// Computes where each plane of a frame lies in one contiguous buffer, maps the formats to and from
// PipeWire's constants, and fills such a buffer from BGRA pixels. convertFrame takes its strides
// and offsets from frameLayout, so the size a caller reserves and the bytes written follow the
// same arithmetic. fromSpa searches through spaFormat, which keeps the two directions in step. The
// functions share no state.
constexpr std::uint32_t roundUp(std::uint32_t v, std::uint32_t to) {
    return (v + to - 1) / to * to;
}

}  // namespace

FrameLayout frameLayout(PixelFormat format, std::uint32_t width, std::uint32_t height) {
    FrameLayout l;
    // One 4:2:0 chroma row serves two luma rows, so an odd height reserves one more: height 5
    // gives 6 luma rows and 3 chroma rows.
    const std::size_t evenHeight = roundUp(height, 2);
    switch (format) {
        case PixelFormat::I420:
            l.planes = 3;
            l.stride[0] = roundUp(width, 4);
            // The chroma width is half the width, rounded up, then padded to 4 bytes. A 6 x 4
            // frame has luma stride 8 and chroma stride 4 (3 padded), so the planes start at 0, 32
            // and 40 and the size is 48.
            l.stride[1] = l.stride[2] = roundUp(roundUp(width, 2) / 2, 4);
            l.offset[1] = l.stride[0] * evenHeight;
            l.offset[2] = l.offset[1] + l.stride[1] * (evenHeight / 2);
            l.size = l.offset[2] + l.stride[2] * (evenHeight / 2);
            break;
        case PixelFormat::NV12:
            l.planes = 2;
            // U and V alternate in one plane, a pair for two pixels, so a chroma row needs the
            // width rounded up to even. The padding to 4 covers that: width 5 needs 6 chroma bytes
            // and has 8.
            l.stride[0] = l.stride[1] = roundUp(width, 4);
            l.offset[1] = l.stride[0] * evenHeight;
            l.size = l.offset[1] + l.stride[1] * (evenHeight / 2);
            break;
        case PixelFormat::YUY2:
            // Two pixels share four bytes, so width 5 takes 12 bytes a row. Chroma is not halved
            // vertically, hence the plain height below.
            l.stride[0] = roundUp(roundUp(width, 2) * 2, 4);
            l.size = std::size_t(l.stride[0]) * height;
            break;
        case PixelFormat::BGRA:
        case PixelFormat::BGRx:
            l.stride[0] = width * 4;
            l.size = std::size_t(l.stride[0]) * height;
            break;
    }
    return l;
}

spa_video_format spaFormat(PixelFormat format) {
    switch (format) {
        case PixelFormat::I420:
            return SPA_VIDEO_FORMAT_I420;
        case PixelFormat::NV12:
            return SPA_VIDEO_FORMAT_NV12;
        case PixelFormat::YUY2:
            return SPA_VIDEO_FORMAT_YUY2;
        case PixelFormat::BGRA:
            return SPA_VIDEO_FORMAT_BGRA;
        case PixelFormat::BGRx:
            return SPA_VIDEO_FORMAT_BGRx;
    }
    return SPA_VIDEO_FORMAT_UNKNOWN;
}

std::optional<PixelFormat> fromSpa(std::uint32_t format) {
    // A format missing from this list is reported as not offered, even if spaFormat knows it.
    for (const PixelFormat f : {PixelFormat::I420, PixelFormat::NV12, PixelFormat::YUY2,
                                PixelFormat::BGRA, PixelFormat::BGRx}) {
        if (spaFormat(f) == format) return f;
    }
    return std::nullopt;
}

const char* formatName(PixelFormat format) {
    switch (format) {
        case PixelFormat::I420:
            return "I420";
        case PixelFormat::NV12:
            return "NV12";
        case PixelFormat::YUY2:
            return "YUY2";
        case PixelFormat::BGRA:
            return "BGRA";
        case PixelFormat::BGRx:
            return "BGRx";
    }
    return "?";
}

bool isYuv(PixelFormat format) {
    return format == PixelFormat::I420 || format == PixelFormat::NV12 ||
           format == PixelFormat::YUY2;
}

void convertFrame(PixelFormat format, const std::uint8_t* bgra, std::size_t stride,
                  std::uint32_t width, std::uint32_t height, std::uint8_t* to) {
    const FrameLayout l = frameLayout(format, width, height);
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    const int from = static_cast<int>(stride);
    // libyuv's "ARGB" is a little-endian word: B, G, R, A in memory, the camera's BGRA.
    switch (format) {
        case PixelFormat::I420:
            libyuv::ARGBToI420(bgra, from, to, int(l.stride[0]), to + l.offset[1], int(l.stride[1]),
                               to + l.offset[2], int(l.stride[2]), w, h);
            break;
        case PixelFormat::NV12:
            libyuv::ARGBToNV12(bgra, from, to, int(l.stride[0]), to + l.offset[1], int(l.stride[1]),
                               w, h);
            break;
        case PixelFormat::YUY2:
            libyuv::ARGBToYUY2(bgra, from, to, int(l.stride[0]), w, h);
            break;
        case PixelFormat::BGRA:
        case PixelFormat::BGRx:
            // Equal strides mean that the source has no padding either, so the rows form one block
            // of l.size bytes.
            if (stride == l.stride[0]) {
                std::memcpy(to, bgra, l.size);
            } else {
                // The target stride is exactly width * 4, so copying that much of each row drops
                // the source's padding. With width 2 and stride 16, the rows at 0 and 16 land at 0
                // and 8.
                for (std::uint32_t y = 0; y < height; ++y) {
                    std::memcpy(to + std::size_t(y) * l.stride[0], bgra + std::size_t(y) * stride,
                                l.stride[0]);
                }
            }
            break;
    }
}

}  // namespace hostos::tools::pipewire
