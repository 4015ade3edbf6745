// The decoded source as the desktop application drives it: where it plays (seek, position,
// duration, played again after its end), framing changed while it plays, and a still that is
// held and not painted again into a frame that shows it already. Files made by ffmpeg here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/Geometry.h"
#include "frames/DecodedSource.h"

namespace orvane::frames {
namespace {

namespace fs = std::filesystem;
using Picture = std::vector<std::uint8_t>;

class DecodedSourceTest : public testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
        dir_ = fs::temp_directory_path() /
               ("decodedsource-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    fs::path make(const std::string& name, const std::string& output) {
        const fs::path path = dir_ / name;
        EXPECT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                               "testsrc2=size=320x180:rate=30 " +
                               output + " " + path.string())
                                  .c_str()),
                  0);
        return path;
    }
    // The first picture of a fresh source over `path` that starts at `seek`.
    static Picture firstPicture(const fs::path& path, std::int64_t seek, Framing framing = {}) {
        DecodedSource fresh(
            {.inputs = {{path.string()}}, .framing = framing, .seekMicroseconds = seek});
        Picture picture(kFrameBytes);
        EXPECT_EQ(fresh.next(picture), FrameSource::Result::Picture) << fresh.error();
        return picture;
    }

    fs::path dir_;
};

TEST_F(DecodedSourceTest, SeekPositionAndDurationFollowWhatIsShown) {
    const fs::path video = make("two.mp4", "-t 2 -c:v libx264 -pix_fmt yuv420p");
    DecodedSource source({.inputs = {{video.string()}}});
    Picture picture(kFrameBytes);
    EXPECT_FALSE(source.positionMicroseconds());  // nothing opened yet
    for (int k = 0; k < 10; ++k) ASSERT_EQ(source.next(picture), FrameSource::Result::Picture);
    EXPECT_EQ(source.positionMicroseconds(), 9 * 1'000'000 / 30);
    ASSERT_TRUE(source.durationMicroseconds());
    EXPECT_NEAR(double(*source.durationMicroseconds()), 2e6, 1e6 / 30);

    // Forward: the next tick shows what a source that started there shows first, and the rest of
    // the video follows.
    ASSERT_TRUE(source.seek(1'500'000));
    ASSERT_EQ(source.next(picture), FrameSource::Result::Picture);
    EXPECT_EQ(picture, firstPicture(video, 1'500'000));
    EXPECT_EQ(source.positionMicroseconds(), 1'500'000);
    int rest = 0;
    while (source.next(picture) == FrameSource::Result::Picture) ++rest;
    EXPECT_EQ(rest, 14);
    EXPECT_EQ(source.error(), "");

    // Played to its end, it plays again from where it is sent, framed anew.
    const Framing turned{FitMode::Crop, {1, true, false}};
    source.setFraming(turned);
    ASSERT_TRUE(source.seek(0));
    ASSERT_EQ(source.next(picture), FrameSource::Result::Picture);
    EXPECT_EQ(picture, firstPicture(video, 0, turned));
    EXPECT_EQ(source.positionMicroseconds(), 0);

    // Past the end: the input just ends (only a start point given up front is an error).
    ASSERT_TRUE(source.seek(5'000'000));
    EXPECT_EQ(source.next(picture), FrameSource::Result::End);
}

TEST_F(DecodedSourceTest, AStillIsHeldAndNotPaintedAgainIntoTheFrameThatShowsIt) {
    const fs::path still = make("still.png", "-frames:v 1");
    const Picture expected = firstPicture(still, 0);
    DecodedSource source({.inputs = {{still.string()}}});
    Picture picture(kFrameBytes);
    for (int k = 0; k < 90; ++k) {
        ASSERT_EQ(source.next(picture), FrameSource::Result::Picture) << k;
        ASSERT_EQ(picture, expected) << k;
    }
    EXPECT_TRUE(source.holdingStill());
    EXPECT_FALSE(source.seek(0));
    // A byte the caller changed stays changed (nothing was painted) until it says so.
    picture[100] ^= 0xff;
    ASSERT_EQ(source.next(picture), FrameSource::Result::Picture);
    EXPECT_NE(picture, expected);
    source.invalidate();
    ASSERT_EQ(source.next(picture), FrameSource::Result::Picture);
    EXPECT_EQ(picture, expected);
    // Another buffer gets the whole picture.
    Picture other(kFrameBytes, 0x77);
    ASSERT_EQ(source.next(other), FrameSource::Result::Picture);
    EXPECT_EQ(other, expected);
}

}  // namespace
}  // namespace orvane::frames
