// Turning and fitting: on a table of picture shapes, every fit and all eight turns, each quarter
// of a four-coloured picture lands where turning the picture by hand puts it, inside the place
// the fit gives it, black around it; and a frame used again keeps no bars of an earlier shape.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "common/Geometry.h"
#include "frames/PictureFitter.h"

namespace orvane::frames {
namespace {

using Bgra = std::array<std::uint8_t, 4>;

// Top left red, top right green, bottom left blue, bottom right white; half transparent, which
// the frame must not show.
constexpr Bgra kQuarters[2][2] = {{Bgra{0, 0, 255, 128}, Bgra{0, 255, 0, 128}},
                                  {Bgra{255, 0, 0, 128}, Bgra{255, 255, 255, 128}}};

av::Frame quarteredPicture(int width, int height) {
    av::Frame f(av_frame_alloc());
    f->format = AV_PIX_FMT_BGRA;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Bgra& c = kQuarters[2 * y / height][2 * x / width];
            std::memcpy(f->data[0] + y * f->linesize[0] + x * 4, c.data(), 4);
        }
    }
    return f;
}

Bgra pixelAt(const std::vector<std::uint8_t>& frame, int x, int y) {
    Bgra c;
    std::memcpy(c.data(), frame.data() + std::size_t(y) * kFrameBytesPerRow + std::size_t(x) * 4,
                4);
    return c;
}

bool near(const Bgra& a, const Bgra& b) {
    for (int i = 0; i < 4; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > 3) return false;
    return true;
}

// Where a point (u, v) of the picture (0..1 across and down) is shown after `o`, turned by hand:
// a quarter turn clockwise takes (u, v) to (1 - v, u).
std::pair<double, double> turned(double u, double v, Orientation o) {
    for (int i = 0; i < ((o.quarterTurns % 4) + 4) % 4; ++i) {
        const double t = u;
        u = 1 - v;
        v = t;
    }
    if (o.mirror) u = 1 - u;
    if (o.flip) v = 1 - v;
    return {u, v};
}

struct Shape {
    int width, height;
};

TEST(PictureFitter, EveryTurnAndFitPutsEachQuarterWhereTurningByHandPutsIt) {
    const Shape shapes[] = {{64, 36}, {64, 48}, {36, 64}, {50, 50}};
    const FitMode fits[] = {FitMode::Letterbox, FitMode::Crop, FitMode::Stretch};
    std::vector<std::uint8_t> frame(kFrameBytes);
    for (const Shape& shape : shapes) {
        const av::Frame picture = quarteredPicture(shape.width, shape.height);
        for (const FitMode fit : fits) {
            for (int turns = 0; turns < 4; ++turns) {
                for (const bool mirror : {false, true}) {
                    for (const bool flip : {false, true}) {
                        const Orientation o{turns, mirror, flip};
                        SCOPED_TRACE(testing::Message()
                                     << shape.width << "x" << shape.height << " fit " << int(fit)
                                     << " turns " << turns << " mirror " << mirror << " flip "
                                     << flip);
                        // The same frame each time: what an earlier case left must go.
                        PictureFitter fitter(Framing{fit, o});
                        std::string error;
                        ASSERT_TRUE(fitter.fit(*picture, frame, &error)) << error;
                        const bool side = turns % 2 == 1;
                        const Placement p = place(fit, side ? shape.height : shape.width,
                                                  side ? shape.width : shape.height);
                        // Inside the place: the quarters, opaque, where they belong.
                        int seen = 0;
                        for (const double u : {0.42, 0.58}) {
                            for (const double v : {0.42, 0.58}) {
                                const auto [tu, tv] = turned(u, v, o);
                                const int x = int(tu * p.scaledWidth) - p.cropX;
                                const int y = int(tv * p.scaledHeight) - p.cropY;
                                if (x < 0 || y < 0 || x >= p.width || y >= p.height) continue;
                                ++seen;
                                Bgra want = kQuarters[v > 0.5][u > 0.5];
                                want[3] = 255;
                                EXPECT_TRUE(near(pixelAt(frame, p.x + x, p.y + y), want))
                                    << "point (" << u << ", " << v << ") at " << p.x + x << ","
                                    << p.y + y;
                            }
                        }
                        EXPECT_GE(seen, 2);
                        // Outside it: black, in the corners and beside each edge.
                        const Bgra black{0, 0, 0, 255};
                        for (const auto& [x, y] : {std::pair{p.x - 1, p.y + p.height / 2},
                                                   std::pair{p.x + p.width, p.y + p.height / 2},
                                                   std::pair{p.x + p.width / 2, p.y - 1},
                                                   std::pair{p.x + p.width / 2, p.y + p.height}}) {
                            if (x < 0 || y < 0 || x >= int(kFrameWidth) || y >= int(kFrameHeight))
                                continue;
                            EXPECT_EQ(pixelAt(frame, x, y), black) << x << "," << y;
                        }
                    }
                }
            }
        }
    }
}

TEST(PictureFitter, TheSourcesOwnTurnComesBeforeTheFramingsAndChangesRepaintTheBars) {
    // A landscape picture stored on its side (a phone's), shown upright: pillarboxed.
    const av::Frame picture = quarteredPicture(64, 36);
    std::vector<std::uint8_t> frame(kFrameBytes);
    PictureFitter fitter;
    std::string error;
    ASSERT_TRUE(fitter.fit(*picture, frame, &error)) << error;  // fills the frame
    fitter.setSourceOrientation({1, false, false});
    fitter.setFraming({FitMode::Letterbox, {0, true, false}});  // then mirrored
    ASSERT_TRUE(fitter.fit(*picture, frame, &error)) << error;
    const Placement p = place(FitMode::Letterbox, 36, 64);
    EXPECT_EQ(p.width, 405);
    EXPECT_EQ(pixelAt(frame, 10, 360), (Bgra{0, 0, 0, 255}));  // the earlier picture is gone
    // Turned clockwise the top left (red) is at the top right and the top right (green) at the
    // bottom right; mirrored, at the top left and the bottom left.
    EXPECT_TRUE(near(pixelAt(frame, p.x + p.width / 4, p.y + p.height / 4), Bgra{0, 0, 255, 255}));
    EXPECT_TRUE(
        near(pixelAt(frame, p.x + p.width / 4, p.y + 3 * p.height / 4), Bgra{0, 255, 0, 255}));
}

}  // namespace
}  // namespace orvane::frames
