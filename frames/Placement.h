// Where a source picture lands in the 1280 x 720 frame for each way of fitting and turning it.
#pragma once

#include <cstdint>

namespace orvane::frames {

enum class FitMode {
    Letterbox,  // all of the picture, aspect kept, black bars above and below or left and right
    Crop,       // the frame filled, aspect kept, the picture's overhanging edges cut off
    Stretch,    // the frame filled, aspect ignored
};

// How a source's picture is turned before it is fitted: by quarter turns clockwise, then mirrored
// (left and right swapped), then flipped (top and bottom swapped).
struct Orientation {
    int quarterTurns = 0;  // clockwise, taken modulo 4 (-1 is a quarter turn anticlockwise)
    bool mirror = false;
    bool flip = false;
};

// The same turn in its one canonical form among the eight: quarterTurns in 0..3, flip false (a
// flip is a mirror after a half turn). Two orientations turn pictures alike exactly when their
// canonical forms are equal.
Orientation canonical(Orientation o);

// `first`, then `then`, as one orientation (canonical).
Orientation compose(Orientation first, Orientation then);

// Whether the orientation turns a picture on its side, so that its width becomes its height.
inline bool onSide(Orientation o) {
    return (o.quarterTurns & 1) != 0;
}

// What a source asks of the one conversion into the frame.
struct Framing {
    FitMode fit = FitMode::Letterbox;
    Orientation orientation = {};
};

// The source picture is scaled to scaledWidth x scaledHeight; of that, the width x height window
// at (cropX, cropY) is placed at (x, y) in the frame, centred (odd remainders go right and down).
// The rest of the frame is black.
struct Placement {
    int scaledWidth = 0, scaledHeight = 0;
    int cropX = 0, cropY = 0;
    int x = 0, y = 0;
    int width = 0, height = 0;
    friend bool operator==(const Placement&, const Placement&) = default;
};

// `sarNum / sarDen` is the shape of one source pixel (width over height); 0 in either means square.
// Scaled sizes are rounded to the nearest pixel and never below one. `width` and `height` must be
// positive.
Placement place(FitMode mode, int width, int height, int sarNum = 1, int sarDen = 1);

}  // namespace orvane::frames
