// Matching what a browser showed against the written test pictures: exact and converted pictures,
// black, a neighbour that is not among the candidates, and pictures that are none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/Geometry.h"
#include "contrib/camerapage/PictureMatch.h"
#include "frames/Pattern.h"

namespace {

using orvane::kFrameBytes;
using orvane::kFrameHeight;
using orvane::kFrameWidth;
using orvane::camerapage::Kind;
using orvane::camerapage::PictureMatcher;

// Test picture n as a canvas gives it back: RGBA.
std::vector<std::uint8_t> canvasOf(std::uint64_t n) {
    std::vector<std::uint8_t> pixels(kFrameBytes);
    orvane::frames::drawPattern(n, pixels);
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
    return pixels;
}

std::uint8_t clamp(double v) { return std::uint8_t(std::clamp(std::lround(v), 0l, 255l)); }

// What a browser does to a camera picture: limited-range BT.601 YUV with chroma shared by each
// 2 x 2 block (I420), and back to RGB.
std::vector<std::uint8_t> throughI420(std::vector<std::uint8_t> rgba) {
    for (std::uint32_t y = 0; y < kFrameHeight; y += 2) {
        for (std::uint32_t x = 0; x < kFrameWidth; x += 2) {
            double luma[4], u = 0, v = 0;
            for (int k = 0; k < 4; ++k) {
                const std::uint8_t* p = &rgba[((y + k / 2) * kFrameWidth + x + k % 2) * 4];
                luma[k] = 16 + 0.257 * p[0] + 0.504 * p[1] + 0.098 * p[2];
                u += (128 - 0.148 * p[0] - 0.291 * p[1] + 0.439 * p[2]) / 4;
                v += (128 + 0.439 * p[0] - 0.368 * p[1] - 0.071 * p[2]) / 4;
            }
            for (int k = 0; k < 4; ++k) {
                std::uint8_t* p = &rgba[((y + k / 2) * kFrameWidth + x + k % 2) * 4];
                const double c = 1.164 * (std::round(luma[k]) - 16);
                const double d = std::round(u) - 128, e = std::round(v) - 128;
                p[0] = clamp(c + 1.596 * e);
                p[1] = clamp(c - 0.392 * d - 0.813 * e);
                p[2] = clamp(c + 2.017 * d);
            }
        }
    }
    return rgba;
}

TEST(PictureMatch, FindsTheWrittenPictureExactOrConverted) {
    PictureMatcher matcher(1000, 120);
    const auto exact = matcher.match(canvasOf(1042));
    EXPECT_EQ(exact.kind, Kind::Picture);
    EXPECT_EQ(exact.picture, 1042u);
    EXPECT_EQ(exact.psnr, 99);

    const auto converted = matcher.match(throughI420(canvasOf(1077)));
    EXPECT_EQ(converted.kind, Kind::Picture);
    EXPECT_EQ(converted.picture, 1077u);
    EXPECT_GE(converted.psnr, orvane::camerapage::kMatchDb);
    // Its neighbours are far from it.
    EXPECT_LT(converted.nextPsnr, 30);

    // Searches start at the last match; an earlier picture is found all the same.
    const auto earlier = matcher.match(throughI420(canvasOf(1003)));
    EXPECT_EQ(earlier.kind, Kind::Picture);
    EXPECT_EQ(earlier.picture, 1003u);
}

TEST(PictureMatch, BlackAndPicturesThatWereNotWrittenAreNoMatch) {
    PictureMatcher matcher(1000, 30);
    std::vector<std::uint8_t> black(kFrameBytes, 0);
    for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 0xff;
    EXPECT_EQ(matcher.match(black).kind, Kind::Black);

    // The picture just after the last one written: close to it, but not it.
    const auto neighbour = matcher.match(throughI420(canvasOf(1030)));
    EXPECT_EQ(neighbour.kind, Kind::Other);
    EXPECT_EQ(neighbour.picture, 1029u);
    EXPECT_LT(neighbour.psnr, orvane::camerapage::kMatchDb);

    std::vector<std::uint8_t> grey(kFrameBytes, 0x80);
    EXPECT_EQ(matcher.match(grey).kind, Kind::Other);
    // A picture that is half one written picture and half another.
    auto mixed = canvasOf(1005);
    const auto other = canvasOf(1020);
    std::copy(other.begin() + kFrameBytes / 2, other.end(), mixed.begin() + kFrameBytes / 2);
    EXPECT_EQ(matcher.match(mixed).kind, Kind::Other);
}

}  // namespace
