// The Y4M writer: header text, BT.601 full-range conversion of known colours, padded rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "tools/read/Y4mWriter.h"

namespace hostos::tools {
namespace {

struct ColourCase {
    const char* name;
    std::array<std::uint8_t, 4> bgra;
    std::array<int, 3> ycbcr;
};

void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << c.name;
}

class Y4mColour : public testing::TestWithParam<ColourCase> {};

TEST_P(Y4mColour, ConvertsToFullRangeBt601) {
    const auto& c = GetParam();
    const Picture picture{c.bgra.data(), 1, 1, 4};
    std::uint8_t y = 0, cb = 0, cr = 0;
    bgraToYuv444Full(picture, &y, &cb, &cr);
    EXPECT_EQ(y, c.ycbcr[0]);
    EXPECT_EQ(cb, c.ycbcr[1]);
    EXPECT_EQ(cr, c.ycbcr[2]);
}

// Reference values: Y = 0.299 R + 0.587 G + 0.114 B, Cb = 128 + 0.564 (B - Y), Cr = 128 + 0.713 (R
// - Y), rounded and clamped to 0..255. Grey must keep chroma at exactly 128.
INSTANTIATE_TEST_SUITE_P(Colours, Y4mColour,
                         testing::Values(ColourCase{"black", {0, 0, 0, 255}, {0, 128, 128}},
                                         ColourCase{"white", {255, 255, 255, 255}, {255, 128, 128}},
                                         ColourCase{"grey", {77, 77, 77, 0}, {77, 128, 128}},
                                         ColourCase{"red", {0, 0, 255, 255}, {76, 85, 255}},
                                         ColourCase{"green", {0, 255, 0, 255}, {150, 44, 21}},
                                         ColourCase{"blue", {255, 0, 0, 255}, {29, 255, 107}}),
                         [](const auto& param) { return std::string(param.param.name); });

std::string readAll(int fd) {
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, std::size_t(n));
    return out;
}

TEST(Y4mWriter, WritesHeaderOnceThenPlanesAndIgnoresRowPadding) {
    // 3 x 2 pixels, rows padded to 16 bytes; the padding holds bytes that must not show up.
    std::vector<std::uint8_t> rows = {
        255, 255, 255, 255, 0,   0,   0,   255,
        0,   0,   255, 255, 9,   9,   9,   9,  // white, black, red
        0,   0,   0,   255, 255, 255, 255, 255,
        0,   255, 0,   255, 9,   9,   9,   9,  // black, white, green
    };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Y4mWriter writer(fds[1], 30, 1);
    const Picture picture{rows.data(), 3, 2, 16};
    ASSERT_EQ(writer.write(picture), WriteResult::Ok);
    ASSERT_EQ(writer.write(picture), WriteResult::Ok);
    // A picture of another size is refused without writing anything.
    EXPECT_EQ(writer.write(Picture{rows.data(), 2, 2, 16}), WriteResult::Failed);
    ::close(fds[1]);
    const std::string out = readAll(fds[0]);
    ::close(fds[0]);

    const std::string header = "YUV4MPEG2 W3 H2 F30:1 Ip A1:1 C444 XCOLORRANGE=FULL\n";
    const std::string planes =
        std::string("FRAME\n") + std::string{char(255), 0, char(76), 0, char(255), char(150)} +
        std::string{char(128), char(128), char(85), char(128), char(128), char(44)} +
        std::string{char(128), char(128), char(255), char(128), char(128), char(21)};
    EXPECT_EQ(out, header + planes + planes);
}

}  // namespace
}  // namespace hostos::tools
