// Fitting decoded pictures into the frame.
#include "contrib/framewriter/PictureFitter.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cassert>
#include <cstring>

#include "common/Geometry.h"

namespace orvane::framewriter {
namespace {

// Converts decoded pictures to BGRA and places them in the frame, with opaque black where the
// picture does not reach. fit() builds a scaler and a placement when the picture's properties
// change and reuses both for the pictures that follow. Without cropping, libswscale writes
// straight into the frame; with cropping, it writes the whole scaled picture into a side buffer,
// from which the visible part is copied. The bars are painted once per frame buffer, so the caller
// has to leave them untouched between calls.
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

}  // namespace

bool PictureFitter::fit(const AVFrame& picture, std::span<std::uint8_t> frame, std::string* error) {
    assert(frame.size() == orvane::FrameBytes);
    // Holds what the scaler and the placement are derived from, so a change of pixel aspect or
    // colour range in mid-stream rebuilds them just as a new size does.
    const Key key{picture.width,
                  picture.height,
                  picture.format,
                  picture.sample_aspect_ratio.num,
                  picture.sample_aspect_ratio.den,
                  int(picture.colorspace),
                  int(picture.color_range)};
    if (!scaler_ || !(key == key_)) {
        placement_ = place(mode_, key.width, key.height, key.sarNum, key.sarDen);
        scaler_.reset(sws_getContext(key.width, key.height, AVPixelFormat(key.format),
                                     placement_.scaledWidth, placement_.scaledHeight,
                                     AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr));
        // key_ still holds the old value here, but the empty scaler_ alone makes the next call try
        // again.
        if (!scaler_) {
            const char* name = av_get_pix_fmt_name(AVPixelFormat(key.format));
            *error = "cannot convert " + std::to_string(key.width) + "x" +
                     std::to_string(key.height) + " " + (name != nullptr ? name : "?") +
                     " pictures to BGRA";
            return false;
        }
        // YUV sources: their own matrix and range; RGB sources ignore this.
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(key.format));
        // The yuvj formats are full range by definition, even when the picture's range field does
        // not say so.
        const bool fullRange = picture.color_range == AVCOL_RANGE_JPEG ||
                               (desc != nullptr && std::strncmp(desc->name, "yuvj", 4) == 0);
        // The output is full-range BGRA; brightness 0 and 1 << 16 for contrast and saturation (1.0
        // in 16.16 fixed point) leave the picture unadjusted.
        sws_setColorspaceDetails(scaler_.get(), coefficientsOf(picture.colorspace),
                                 fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                                 1 << 16, 1 << 16);
        hasAlpha_ = desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
        key_ = key;
        // A new placement can uncover parts of the old picture, so the bars must be painted again
        // even in the same buffer.
        blackedFor_ = nullptr;
        const bool cropping = placement_.scaledWidth != placement_.width ||
                              placement_.scaledHeight != placement_.height;
        scaled_.assign(
            cropping ? std::size_t(placement_.scaledWidth) * placement_.scaledHeight * 4 : 0, 0);
    }
    const Placement& p = placement_;
    if (blackedFor_ != frame.data() &&
        (p.width != int(orvane::FrameWidth) || p.height != int(orvane::FrameHeight))) {
        paintBlack(frame);
        blackedFor_ = frame.data();
    }
    std::uint8_t* target[4] = {};
    int targetStride[4] = {};
    // An empty scaled_ is the sign that nothing is cropped. With a placement at x = 160, y = 0,
    // the first pixel then lands 640 bytes into the frame, and the frame's own stride skips the
    // bars on each row.
    if (scaled_.empty()) {
        target[0] =
            frame.data() + std::size_t(p.y) * orvane::FrameBytesPerRow + std::size_t(p.x) * 4;
        targetStride[0] = int(orvane::FrameBytesPerRow);
    } else {
        target[0] = scaled_.data();
        targetStride[0] = p.scaledWidth * 4;
    }
    const int rows = sws_scale(scaler_.get(), picture.data, picture.linesize, 0, picture.height,
                               target, targetStride);
    if (rows != p.scaledHeight) {
        *error = "libswscale converted " + std::to_string(rows) + " of " +
                 std::to_string(p.scaledHeight) + " rows";
        return false;
    }
    if (!scaled_.empty()) {
        // Copies the visible window row by row. For a picture scaled to 1280x960 with cropY 120
        // and cropX 0, row 0 starts at byte 120 * 1280 * 4 = 614400 of scaled_.
        for (int row = 0; row < p.height; ++row) {
            std::memcpy(frame.data() + std::size_t(p.y + row) * orvane::FrameBytesPerRow +
                            std::size_t(p.x) * 4,
                        scaled_.data() + (std::size_t(p.cropY + row) * p.scaledWidth + p.cropX) * 4,
                        std::size_t(p.width) * 4);
        }
    }
    // BGRA from sources without alpha is opaque already; the frame shows no transparency.
    if (hasAlpha_) {
        // Covers the picture's rectangle alone, as paintBlack already made the bars opaque.
        for (int row = 0; row < p.height; ++row) {
            std::uint8_t* px = frame.data() + std::size_t(p.y + row) * orvane::FrameBytesPerRow +
                               std::size_t(p.x) * 4;
            for (int x = 0; x < p.width; ++x) px[x * 4 + 3] = 255;
        }
    }
    return true;
}

}  // namespace orvane::framewriter
