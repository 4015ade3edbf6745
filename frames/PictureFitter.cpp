// Turning and fitting decoded pictures into the frame.
#include "frames/PictureFitter.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cassert>
#include <cstddef>
#include <cstring>

#include "common/Geometry.h"

namespace orvane::frames {
namespace {

void paintBlack(std::span<std::uint8_t> frame) {
    for (std::size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = frame[i + 1] = frame[i + 2] = 0;
        frame[i + 3] = 255;
    }
}

// libswscale's coefficient tables are indexed by the AVColorSpace numbers; unknown ones give its
// default (BT.601).
const int* coefficientsOf(AVColorSpace space) {
    return sws_getCoefficients(space == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : int(space));
}

// Reverses the order of `count` BGRA pixels in place.
void reversePixels(std::uint8_t* row, int count) {
    for (int a = 0, b = count - 1; a < b; ++a, --b) {
        std::uint8_t t[4];
        std::memcpy(t, row + a * 4, 4);
        std::memcpy(row + a * 4, row + b * 4, 4);
        std::memcpy(row + b * 4, t, 4);
    }
}

// Copies `count` BGRA pixels to `to`, taken `step` bytes apart from `from` on.
void copyPixels(std::uint8_t* to, const std::uint8_t* from, std::ptrdiff_t step, int count) {
    if (step == 4) {
        std::memcpy(to, from, std::size_t(count) * 4);
        return;
    }
    for (int i = 0; i < count; ++i, from += step) std::memcpy(to + i * 4, from, 4);
}

}  // namespace

bool PictureFitter::prepare(const Key& key, const AVFrame& picture, std::string* error) {
    turn_ = compose(source_, framing_.orientation);
    const bool side = onSide(turn_);
    // Placed as it is shown: on its side, its width is its height and its pixels' shape inverts.
    placement_ = side ? place(key.fit, key.height, key.width, key.sarDen, key.sarNum)
                      : place(key.fit, key.width, key.height, key.sarNum, key.sarDen);
    const int scaledWidth = side ? placement_.scaledHeight : placement_.scaledWidth;
    const int scaledHeight = side ? placement_.scaledWidth : placement_.scaledHeight;
    scaler_.reset(sws_getContext(key.width, key.height, AVPixelFormat(key.format), scaledWidth,
                                 scaledHeight, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr,
                                 nullptr));
    if (!scaler_) {
        const char* name = av_get_pix_fmt_name(AVPixelFormat(key.format));
        *error = "cannot convert " + std::to_string(key.width) + "x" + std::to_string(key.height) +
                 " " + (name != nullptr ? name : "?") + " pictures to BGRA";
        return false;
    }
    // YUV sources: their own matrix and range; RGB sources ignore this.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(key.format));
    const bool fullRange = picture.color_range == AVCOL_RANGE_JPEG ||
                           (desc != nullptr && std::strncmp(desc->name, "yuvj", 4) == 0);
    sws_setColorspaceDetails(scaler_.get(), coefficientsOf(picture.colorspace), fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    hasAlpha_ = desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    key_ = key;
    blackedFor_ = nullptr;
    const bool cropping =
        placement_.scaledWidth != placement_.width || placement_.scaledHeight != placement_.height;
    scaled_.assign(side || cropping ? std::size_t(scaledWidth) * std::size_t(scaledHeight) * 4 : 0,
                   0);
    return true;
}

bool PictureFitter::fit(const AVFrame& picture, std::span<std::uint8_t> frame, std::string* error) {
    assert(frame.size() == orvane::kFrameBytes);
    const Orientation wanted = compose(source_, framing_.orientation);
    const Key key{picture.width,
                  picture.height,
                  picture.format,
                  picture.sample_aspect_ratio.num,
                  picture.sample_aspect_ratio.den,
                  int(picture.colorspace),
                  int(picture.color_range),
                  framing_.fit,
                  wanted.quarterTurns,
                  wanted.mirror};
    if ((!scaler_ || !(key == key_)) && !prepare(key, picture, error)) return false;
    const Placement& p = placement_;
    constexpr std::size_t kRow = orvane::kFrameBytesPerRow;
    if (blackedFor_ != frame.data() &&
        (p.width != int(orvane::kFrameWidth) || p.height != int(orvane::kFrameHeight))) {
        paintBlack(frame);
        blackedFor_ = frame.data();
    }
    std::uint8_t* const placed = frame.data() + std::size_t(p.y) * kRow + std::size_t(p.x) * 4;
    const int q = turn_.quarterTurns;
    // Upright or upside down and not cropped: straight into the frame, bottom row first when
    // upside down.
    const bool direct = scaled_.empty();
    const bool reversedRows = q == 2;
    std::uint8_t* target[4] = {};
    int targetStride[4] = {};
    if (direct) {
        target[0] = reversedRows ? placed + std::size_t(p.height - 1) * kRow : placed;
        targetStride[0] = reversedRows ? -int(kRow) : int(kRow);
    } else {
        target[0] = scaled_.data();
        targetStride[0] = (onSide(turn_) ? p.scaledHeight : p.scaledWidth) * 4;
    }
    const int rows = sws_scale(scaler_.get(), picture.data, picture.linesize, 0, picture.height,
                               target, targetStride);
    const int wantedRows = onSide(turn_) ? p.scaledWidth : p.scaledHeight;
    if (rows != wantedRows) {
        *error = "libswscale converted " + std::to_string(rows) + " of " +
                 std::to_string(wantedRows) + " rows";
        return false;
    }
    if (direct) {
        if ((q == 2) != turn_.mirror) {
            for (int row = 0; row < p.height; ++row) reversePixels(placed + row * kRow, p.width);
        }
    } else {
        // Shown pixel (dx, dy) of the dw x dh scaled picture comes from scaled pixel (sx, sy) of
        // the sw x sh one in the source's own orientation; the mapping is affine, so the window's
        // first pixel and the steps to its right and down neighbours describe it.
        const std::ptrdiff_t dw = p.scaledWidth;
        const std::ptrdiff_t sw = onSide(turn_) ? p.scaledHeight : p.scaledWidth;
        const std::ptrdiff_t sh = onSide(turn_) ? p.scaledWidth : p.scaledHeight;
        const auto offset = [&](std::ptrdiff_t dx, std::ptrdiff_t dy) -> std::ptrdiff_t {
            if (turn_.mirror) dx = dw - 1 - dx;
            std::ptrdiff_t sx = dx, sy = dy;
            switch (q) {
                case 1:
                    sx = dy, sy = sh - 1 - dx;
                    break;
                case 2:
                    sx = sw - 1 - dx, sy = sh - 1 - dy;
                    break;
                case 3:
                    sx = sw - 1 - dy, sy = dx;
                    break;
                default:
                    break;
            }
            return (sy * sw + sx) * 4;
        };
        const std::ptrdiff_t first = offset(p.cropX, p.cropY);
        const std::ptrdiff_t right = offset(p.cropX + 1, p.cropY) - first;
        const std::ptrdiff_t down = offset(p.cropX, p.cropY + 1) - first;
        for (int row = 0; row < p.height; ++row) {
            copyPixels(placed + row * kRow, scaled_.data() + first + row * down, right, p.width);
        }
    }
    // BGRA from sources without alpha is opaque already; the frame shows no transparency.
    if (hasAlpha_) {
        for (int row = 0; row < p.height; ++row) {
            std::uint8_t* px = placed + row * kRow;
            for (int x = 0; x < p.width; ++x) px[x * 4 + 3] = 255;
        }
    }
    return true;
}

}  // namespace orvane::frames
