// Fitting geometry.
#include "frames/Placement.h"

#include <algorithm>

#include "common/Geometry.h"

namespace orvane::frames {
namespace {

// round(a / b) for positive numbers.
int roundedRatio(std::int64_t a, std::int64_t b) {
    // Adding half the divisor before dividing rounds to nearest: 7 / 2 gives (14 + 2) / 4 = 4. The
    // floor of 1 keeps a very thin picture from vanishing.
    return int(std::max<std::int64_t>(1, (2 * a + b) / (2 * b)));
}

}  // namespace

Orientation canonical(Orientation o) {
    // The second modulo is needed because C++ remainders keep the sign: -1 becomes -1, then 3.
    int turns = ((o.quarterTurns % 4) + 4) % 4;
    bool mirror = o.mirror;
    if (o.flip) {
        turns = (turns + 2) % 4;
        mirror = !mirror;
    }
    return {turns, mirror, false};
}

Orientation compose(Orientation first, Orientation then) {
    // With both sides free of flips, only turns and mirrors need combining. Mirror, then one
    // quarter turn: 0 - 1 = -1, which the outer canonical() wraps to 3, still mirrored.
    const Orientation a = canonical(first), b = canonical(then);
    // A mirror turns later rotations the other way round: M R = R^-1 M.
    return canonical({a.mirror ? a.quarterTurns - b.quarterTurns : a.quarterTurns + b.quarterTurns,
                      a.mirror != b.mirror, false});
}

Placement place(FitMode mode, int width, int height, int sarNum, int sarDen) {
    constexpr std::int64_t W = orvane::kFrameWidth, H = orvane::kFrameHeight;
    if (sarNum <= 0 || sarDen <= 0) sarNum = sarDen = 1;
    // The displayed shape is (width * sarNum) : (height * sarDen).
    const std::int64_t shownW = std::int64_t(width) * sarNum,
                       shownH = std::int64_t(height) * sarDen;
    // Cross-multiplied in 64 bits, so no rounding affects the choice. 720 x 576 with 16:15 pixels
    // shows as 11520 : 8640, not wider: Letterbox gives 960 x 720, Crop 1280 x 960.
    const bool wider = shownW * H > W * shownH;  // than the frame
    Placement p;
    switch (mode) {
        case FitMode::Stretch:
            p.scaledWidth = int(W);
            p.scaledHeight = int(H);
            break;
        case FitMode::Letterbox:
            if (wider) {
                p.scaledWidth = int(W);
                p.scaledHeight = std::min(int(H), roundedRatio(W * shownH, shownW));
            } else {
                p.scaledHeight = int(H);
                p.scaledWidth = std::min(int(W), roundedRatio(H * shownW, shownH));
            }
            break;
        case FitMode::Crop:
            if (wider) {
                p.scaledHeight = int(H);
                p.scaledWidth = std::max(int(W), roundedRatio(H * shownW, shownH));
            } else {
                p.scaledWidth = int(W);
                p.scaledHeight = std::max(int(H), roundedRatio(W * shownH, shownW));
            }
            break;
    }
    // Per axis, either the crop offset or the frame offset is zero. For 1280 x 960, cropY is 120
    // and y is 0; for 960 x 720, x is 160.
    p.width = std::min(p.scaledWidth, int(W));
    p.height = std::min(p.scaledHeight, int(H));
    p.cropX = (p.scaledWidth - p.width) / 2;
    p.cropY = (p.scaledHeight - p.height) / 2;
    p.x = (int(W) - p.width) / 2;
    p.y = (int(H) - p.height) / 2;
    return p;
}

}  // namespace orvane::frames
