// Decoded pictures of any size and pixel format, fitted into one 1280 x 720 BGRA frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "contrib/framewriter/LibAv.h"
#include "contrib/framewriter/Placement.h"

namespace orvane::framewriter {

// Scales with libswscale (bicubic), honouring the picture's pixel aspect, colour matrix and range.
// Keeps one scaler for as long as the pictures keep their size and format. Used by one thread.
class PictureFitter {
  public:
    explicit PictureFitter(FitMode mode) : mode_(mode) {}

    // Writes `picture` into `frame` (FrameBytes, rows without padding, every pixel opaque): the
    // picture where place() puts it, black around it. False with `error` set when libswscale
    // cannot convert the picture.
    bool fit(const AVFrame& picture, std::span<std::uint8_t> frame, std::string* error);

  private:
    struct Key {
        int width = 0, height = 0, format = -1, sarNum = 0, sarDen = 0, colorspace = -1, range = -1;
        friend bool operator==(const Key&, const Key&) = default;
    };

    FitMode mode_;
    Key key_;
    Placement placement_;
    av::Scaler scaler_;
    bool hasAlpha_ = false;
    std::vector<std::uint8_t> scaled_;          // crop only: the whole scaled picture
    const std::uint8_t* blackedFor_ = nullptr;  // the frame whose bars are black already
};

}  // namespace orvane::framewriter
