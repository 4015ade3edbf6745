// The frame layouts the nodes announce and the conversion of BGRA into each offered format.
#include <gtest/gtest.h>

#include <vector>

#include "tools/pipewire/PixelFormat.h"

namespace {

using hostos::tools::pipewire::convertFrame;
using hostos::tools::pipewire::frameLayout;
using hostos::tools::pipewire::PixelFormat;

// GStreamer's default layouts, which consumers of a one-block buffer assume, including the
// rounding of odd sizes.
TEST(PixelFormat, LayoutsAreGStreamersDefaults) {
    // Expected values are in bytes. For I420 at 1280x720 the luma plane takes 1280 * 720 = 921600,
    // where the second plane starts; each chroma plane adds 640 * 360 = 230400, giving 1152000 and
    // then 1382400.
    struct Case {
        PixelFormat format;
        std::uint32_t width, height;
        std::uint32_t planes, stride0, stride1;
        std::size_t offset1, offset2, size;
    } cases[] = {
        {PixelFormat::I420, 1280, 720, 3, 1280, 640, 921600, 1152000, 1382400},
        {PixelFormat::NV12, 1280, 720, 2, 1280, 1280, 921600, 0, 1382400},
        {PixelFormat::YUY2, 1280, 720, 1, 2560, 0, 0, 0, 1843200},
        {PixelFormat::BGRx, 1280, 720, 1, 5120, 0, 0, 0, 3686400},
        // 321 × 241: rows rounded up to 4 bytes, chroma of the rounded-up even size.
        {PixelFormat::I420, 321, 241, 3, 324, 164, 324 * 242, 324 * 242 + 164 * 121,
         324 * 242 + 2 * 164 * 121},
        {PixelFormat::NV12, 321, 241, 2, 324, 324, 324 * 242, 0, 324 * 242 + 324 * 121},
        {PixelFormat::YUY2, 321, 241, 1, 644, 0, 0, 0, 644 * 241},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << formatName(c.format) << " " << c.width << "x" << c.height);
        const auto l = frameLayout(c.format, c.width, c.height);
        EXPECT_EQ(l.planes, c.planes);
        EXPECT_EQ(l.stride[0], c.stride0);
        // Strides and offsets are compared only for planes the format has, so the zeros in the
        // table for absent planes are mere filler.
        if (c.planes > 1) {
            EXPECT_EQ(l.stride[1], c.stride1);
            EXPECT_EQ(l.offset[1], c.offset1);
        }
        if (c.planes > 2) {
            EXPECT_EQ(l.offset[2], c.offset2);
        }
        EXPECT_EQ(l.size, c.size);
    }
}

// Known colours in BT.601 limited range, every sample of the frame written (none left over
// from the buffer's old contents), from a picture with padded rows.
TEST(PixelFormat, ConvertsKnownColoursIntoEverySample) {
    // Each row has 24 bytes of pixels and 8 of padding, a stride of 32.
    constexpr std::uint32_t kWidth = 6, kHeight = 4, kStride = kWidth * 4 + 8;
    struct Colour {
        std::uint8_t b, g, r;
        std::uint8_t y, u, v;
    } colours[] = {
        {0, 0, 0, 16, 128, 128},         // black
        {255, 255, 255, 235, 128, 128},  // white
        {0, 0, 255, 82, 90, 240},        // red
        {255, 0, 0, 41, 240, 110},       // blue
    };
    for (const Colour& c : colours) {
        // The padding keeps 0xee, so a conversion that ignored the stride would take it for pixels
        // and miss the expected colours.
        std::vector<std::uint8_t> picture(kStride * kHeight, 0xee);
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                std::uint8_t* p = &picture[y * kStride + x * 4];
                p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0xff;
            }
        }
        // Allows a rounding difference of one either way. It works on int, so the bounds cannot
        // wrap as bytes would.
        const auto near = [](int got, int want) { return got >= want - 1 && got <= want + 1; };
        for (const PixelFormat format : {PixelFormat::I420, PixelFormat::NV12, PixelFormat::YUY2}) {
            SCOPED_TRACE(::testing::Message() << formatName(format) << " from " << int(c.r) << ","
                                              << int(c.g) << "," << int(c.b));
            const auto l = frameLayout(format, kWidth, kHeight);
            // 0x55 is 85, more than one away from every expected Y, U and V above, so a sample
            // left unwritten fails the check.
            std::vector<std::uint8_t> out(l.size, 0x55);
            convertFrame(format, picture.data(), kStride, kWidth, kHeight, out.data());
            std::vector<int> ys, us, vs;
            if (format == PixelFormat::YUY2) {
                for (std::uint32_t y = 0; y < kHeight; ++y) {
                    // Two pixels share four bytes in the order Y, U, Y, V, so x advances by two
                    // and x * 2 is the start of a group.
                    for (std::uint32_t x = 0; x < kWidth; x += 2) {
                        const std::uint8_t* p = &out[y * l.stride[0] + x * 2];
                        ys.insert(ys.end(), {p[0], p[2]});
                        us.push_back(p[1]);
                        vs.push_back(p[3]);
                    }
                }
            } else {
                // Rows are walked by stride but read only up to the width: 6 luma bytes sit in a
                // stride of 8, and the two spare bytes are not checked.
                for (std::uint32_t y = 0; y < kHeight; ++y) {
                    for (std::uint32_t x = 0; x < kWidth; ++x)
                        ys.push_back(out[y * l.stride[0] + x]);
                }
                // Chroma is halved in both directions, so the 6x4 picture has 3x2 samples of each
                // kind.
                for (std::uint32_t y = 0; y < kHeight / 2; ++y) {
                    for (std::uint32_t x = 0; x < kWidth / 2; ++x) {
                        if (format == PixelFormat::I420) {
                            us.push_back(out[l.offset[1] + y * l.stride[1] + x]);
                            vs.push_back(out[l.offset[2] + y * l.stride[2] + x]);
                        } else {
                            // NV12 keeps both chroma kinds in its second plane as U, V pairs,
                            // hence the doubled x and the V one byte later.
                            us.push_back(out[l.offset[1] + y * l.stride[1] + 2 * x]);
                            vs.push_back(out[l.offset[1] + y * l.stride[1] + 2 * x + 1]);
                        }
                    }
                }
            }
            // The picture has a single colour, so sharing chroma between neighbouring pixels does
            // not change the expected values.
            for (int v : ys) EXPECT_PRED2(near, v, c.y);
            for (int v : us) EXPECT_PRED2(near, v, c.u);
            for (int v : vs) EXPECT_PRED2(near, v, c.v);
        }
    }
}

// Both formats must copy all four bytes of a pixel unchanged, the fourth included, and pack the
// rows tightly.
TEST(PixelFormat, RgbFormatsAreTheCamerasRowsWithoutTheirPadding) {
    constexpr std::uint32_t kWidth = 3, kHeight = 2, kStride = 16;
    std::vector<std::uint8_t> picture(kStride * kHeight);
    // Each byte holds its own index, so a misplaced copy shows up: the result must be 0 to 11
    // followed by 16 to 27, skipping the padding at 12 to 15.
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = std::uint8_t(i);
    for (const PixelFormat format : {PixelFormat::BGRA, PixelFormat::BGRx}) {
        std::vector<std::uint8_t> out(frameLayout(format, kWidth, kHeight).size);
        convertFrame(format, picture.data(), kStride, kWidth, kHeight, out.data());
        std::vector<std::uint8_t> want;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            want.insert(want.end(), picture.begin() + y * kStride,
                        picture.begin() + y * kStride + kWidth * 4);
        }
        // Comparing vectors also compares their lengths, so the layout's size must be exactly 24
        // bytes.
        EXPECT_EQ(out, want) << formatName(format);
    }
}

}  // namespace
