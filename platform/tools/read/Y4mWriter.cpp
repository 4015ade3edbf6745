// YUV4MPEG2 output: 4:4:4 planes in BT.601 full range.
#include "tools/read/Y4mWriter.h"

#include <algorithm>
#include <cstring>

namespace hostos::tools {
namespace {

// Written in front of each picture's planes; the size below leaves out the terminating NUL, so 7 -
// 1 = 6 bytes go out.
constexpr char kFrameTag[] = "FRAME\n";
constexpr std::size_t kFrameTagSize = sizeof kFrameTag - 1;

// Needed at the top of the chroma range: pure blue gives Cb = ((32768 * 255 + 32768) >> 16) + 128
// = 256, which would wrap to 0 in a byte and is held at 255.
inline std::uint8_t clamp8(std::int32_t v) {
    return std::uint8_t(std::clamp<std::int32_t>(v, 0, 255));
}

}  // namespace

void bgraToYuv444Full(const Picture& picture, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
    // Coefficients scaled by 2^16; each row of the matrix sums to 2^16 (Y) or 0 (Cb, Cr), so grey
    // stays grey with Cb = Cr = 128 exactly. The + 32768 rounds to nearest.
    for (std::size_t row = 0; row < picture.height; ++row) {
        // Source rows are found through row(), since they may be padded; the planes are packed, so
        // their rows start at multiples of the width.
        const std::uint8_t* p = picture.row(row);
        const std::size_t o = row * picture.width;
        for (std::size_t x = 0; x < picture.width; ++x, p += 4) {
            const std::int32_t b = p[0], g = p[1], r = p[2];
            y[o + x] = clamp8((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
            cb[o + x] = clamp8(((-11058 * r - 21710 * g + 32768 * b + 32768) >> 16) + 128);
            cr[o + x] = clamp8(((32768 * r - 27439 * g - 5329 * b + 32768) >> 16) + 128);
        }
    }
}

// Keeps the descriptor without owning it: the class has no destructor that closes it.
Y4mWriter::Y4mWriter(int fd, std::uint32_t fpsNumerator, std::uint32_t fpsDenominator)
    : fd_(fd), fpsNumerator_(fpsNumerator), fpsDenominator_(fpsDenominator) {}

std::string Y4mWriter::header(std::size_t width, std::size_t height, std::uint32_t fpsNumerator,
                              std::uint32_t fpsDenominator) {
    return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
           std::to_string(fpsNumerator) + ":" + std::to_string(fpsDenominator) +
           " Ip A1:1 C444 XCOLORRANGE=FULL\n";
}

WriteResult Y4mWriter::write(const Picture& picture) {
    // An empty frame_ means that no header has gone out yet. It is sized only after the header was
    // written, so a zero-sized first picture leaves the stream unstarted.
    if (frame_.empty()) {
        if (picture.width == 0 || picture.height == 0) return WriteResult::Failed;
        width_ = picture.width;
        height_ = picture.height;
        const std::string text = header(width_, height_, fpsNumerator_, fpsDenominator_);
        if (const auto result = writeAll(fd_, text.data(), text.size());
            result != WriteResult::Ok) {
            return result;
        }
        // For 640 x 480 this is 6 + 3 * 307200 = 921606 bytes. The tag is copied once, because
        // later pictures overwrite only the planes behind it.
        frame_.resize(kFrameTagSize + 3 * width_ * height_);
        std::memcpy(frame_.data(), kFrameTag, kFrameTagSize);
    }
    if (picture.width != width_ || picture.height != height_) return WriteResult::Failed;
    std::uint8_t* planes = frame_.data() + kFrameTagSize;
    const std::size_t plane = width_ * height_;
    bgraToYuv444Full(picture, planes, planes + plane, planes + 2 * plane);
    return writeAll(fd_, frame_.data(), frame_.size());
}

}  // namespace hostos::tools
