// The per-frame hash and solid-colour test ignore row padding, so a padded buffer and its raw
// BGRA output agree; and the reader's hash is the one the frame writer reports for its pictures.
#include <gtest/gtest.h>

#include <vector>

#include "common/Geometry.h"
#include "frames/Pattern.h"
#include "tools/read/Picture.h"

namespace hostos::tools {
namespace {

TEST(Picture, HashOfAPaddedPictureEqualsTheWritersHashOfItsPackedPixels) {
    std::vector<std::uint8_t> packed(orvane::kFrameBytes);
    orvane::frames::drawPattern(42, packed);
    const std::size_t stride = orvane::kFrameBytesPerRow + 64;
    std::vector<std::uint8_t> padded(stride * orvane::kFrameHeight, 0x5a);
    for (std::size_t y = 0; y < orvane::kFrameHeight; ++y) {
        std::copy_n(packed.data() + y * orvane::kFrameBytesPerRow, orvane::kFrameBytesPerRow,
                    padded.data() + y * stride);
    }
    const Picture picture{padded.data(), orvane::kFrameWidth, orvane::kFrameHeight, stride};
    EXPECT_EQ(pixelHash(picture), orvane::frames::fnv1a64(packed));
    EXPECT_EQ(solidColor(picture), std::nullopt);
}

TEST(Picture, SolidColourIsFoundDespitePaddingAndLostOnOnePixel) {
    constexpr std::size_t w = 5, h = 3, stride = 28;
    std::vector<std::uint8_t> rows(stride * h, 0x77);  // padding differs from the pixels
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t black[4] = {0, 0, 0, 255};
            std::copy_n(black, 4, rows.data() + y * stride + 4 * x);
        }
    }
    const Picture picture{rows.data(), w, h, stride};
    ASSERT_TRUE(solidColor(picture).has_value());
    EXPECT_EQ(colorText(*solidColor(picture)), "000000ff");
    rows[2 * stride + 4 * 4 + 3] = 254;  // alpha of the last pixel
    EXPECT_EQ(solidColor(picture), std::nullopt);
}

}  // namespace
}  // namespace hostos::tools
