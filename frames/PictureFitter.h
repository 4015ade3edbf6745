// Decoded pictures of any size and pixel format, turned and fitted into one 1280 x 720 BGRA frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frames/LibAv.h"
#include "frames/Placement.h"

namespace orvane::frames {

// Scales with libswscale (bicubic), honouring the picture's pixel aspect, colour matrix and range,
// in one pass: an upright picture that fills its place is scaled straight into the frame (a flip
// by a reversed row order, a mirror by reversing the rows where they landed); a picture on its
// side or cropped is scaled into a picture of its own and its visible part copied, turned, into
// the frame. Keeps one scaler for as long as the pictures keep their size, format and turn. Used
// by one thread.
class PictureFitter {
  public:
    explicit PictureFitter(Framing framing = {}) : framing_(framing) {}

    // Takes effect at the next fit.
    void setFraming(Framing framing) { framing_ = framing; }
    const Framing& framing() const { return framing_; }

    // The turn the source itself asks for (its stream's display matrix): applied before the
    // framing's own orientation.
    void setSourceOrientation(Orientation orientation) { source_ = orientation; }

    // The frame given last no longer holds what fit() painted (its black bars are painted again).
    void invalidate() { blackedFor_ = nullptr; }

    // Writes `picture` into `frame` (kFrameBytes, rows without padding, every pixel opaque): the
    // picture where place() puts it, black around it. False with `error` set when libswscale
    // cannot convert the picture.
    bool fit(const AVFrame& picture, std::span<std::uint8_t> frame, std::string* error);

  private:
    struct Key {
        int width = 0, height = 0, format = -1, sarNum = 0, sarDen = 0, colorspace = -1, range = -1;
        FitMode fit = FitMode::Letterbox;
        int quarterTurns = 0;
        bool mirror = false;
        friend bool operator==(const Key&, const Key&) = default;
    };
    bool prepare(const Key& key, const AVFrame& picture, std::string* error);

    Framing framing_;
    Orientation source_;
    Key key_;
    Orientation turn_;  // canonical: the source's turn, then the framing's
    Placement placement_;
    av::Scaler scaler_;
    bool hasAlpha_ = false;
    std::vector<std::uint8_t> scaled_;          // on its side or cropped: the whole scaled picture
    const std::uint8_t* blackedFor_ = nullptr;  // the frame whose bars are black already
};

}  // namespace orvane::frames
