// Where pictures of each shape land in the frame, for each way of fitting them.
#include <gtest/gtest.h>

#include "frames/Placement.h"

namespace orvane::frames {
namespace {

struct PlaceCase {
    const char* name;
    FitMode mode;
    int width, height, sarNum, sarDen;
    Placement expected;  // scaled w, h, crop x, y, at x, y, size w, h
};

class Placing : public testing::TestWithParam<PlaceCase> {};

TEST_P(Placing, LandsWhereExpected) {
    const PlaceCase& c = GetParam();
    EXPECT_EQ(place(c.mode, c.width, c.height, c.sarNum, c.sarDen), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Placing,
    testing::Values(
        PlaceCase{"Wide", FitMode::Letterbox, 320, 180, 1, 1, {1280, 720, 0, 0, 0, 0, 1280, 720}},
        PlaceCase{
            "Pillarbox4x3", FitMode::Letterbox, 640, 480, 1, 1, {960, 720, 0, 0, 160, 0, 960, 720}},
        PlaceCase{
            "Portrait9x16", FitMode::Letterbox, 180, 320, 1, 1, {405, 720, 0, 0, 437, 0, 405, 720}},
        PlaceCase{"Letterbox21x9",
                  FitMode::Letterbox,
                  2560,
                  1080,
                  1,
                  1,
                  {1280, 540, 0, 0, 0, 90, 1280, 540}},
        // Anamorphic DVD: 720x576 with 16:15 pixels shows as 4:3.
        PlaceCase{
            "Anamorphic", FitMode::Letterbox, 720, 576, 16, 15, {960, 720, 0, 0, 160, 0, 960, 720}},
        PlaceCase{"UnknownAspectIsSquare",
                  FitMode::Letterbox,
                  640,
                  480,
                  0,
                  1,
                  {960, 720, 0, 0, 160, 0, 960, 720}},
        PlaceCase{"Crop4x3", FitMode::Crop, 640, 480, 1, 1, {1280, 960, 0, 120, 0, 0, 1280, 720}},
        PlaceCase{"Crop9x16", FitMode::Crop, 180, 320, 1, 1, {1280, 2276, 0, 778, 0, 0, 1280, 720}},
        PlaceCase{
            "CropWide", FitMode::Crop, 2560, 1080, 1, 1, {1707, 720, 213, 0, 0, 0, 1280, 720}},
        PlaceCase{"Stretch", FitMode::Stretch, 180, 320, 1, 1, {1280, 720, 0, 0, 0, 0, 1280, 720}},
        // Tiny and odd sizes: never below one pixel, odd remainders right and down.
        PlaceCase{
            "OnePixelHigh", FitMode::Letterbox, 4000, 1, 1, 1, {1280, 1, 0, 0, 0, 359, 1280, 1}},
        PlaceCase{"OddRemainder",
                  FitMode::Letterbox,
                  181,
                  320,
                  1,
                  1,
                  {407, 720, 0, 0, 436, 0, 407, 720}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace orvane::frames
