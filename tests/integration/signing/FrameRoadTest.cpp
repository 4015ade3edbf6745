// The road of a frame through the real processes: the bridge takes distinct pictures, the camera
// shows each pixel-exact to a reader, and goes black once the writer stops or is killed.
#include <gtest/gtest.h>
#include <signal.h>

#include "CameraUnderTest.h"
#include "SigningWorld.h"

namespace {

using namespace std::chrono_literals;
using signingtest::CameraUnderTest;
using signingtest::Reader;

class FrameRoad : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(camera_.up()) << camera_.log();
        ASSERT_TRUE(reader_.waitFor(signingtest::blackHash())) << "the camera starts black";
    }

    // Streams distinct pictures, each until the reader has shown it pixel-exact after the one
    // before. The index of the last frame that showed the last picture, and the frames written.
    std::pair<std::int64_t, int> streamPatterns(testsupport::Process& writer,
                                                std::uint32_t firstSeed, int count) {
        std::int64_t seen = -1;
        int written = 0;
        for (std::uint32_t seed = firstSeed; seed < firstSeed + count; ++seed) {
            const auto shown =
                signingtest::writeUntilShown(writer, reader_, seed, seed * 1000, seen);
            written += shown.written;
            EXPECT_TRUE(shown.frame)
                << "picture " << seed << " never reached the reader pixel-exact";
            if (shown.frame) seen = static_cast<std::int64_t>(shown.frame->index);
        }
        return {seen, written};
    }

    // The camera shows black again after the frame `lastIndex` of a writer that went, later in the
    // camera's own presentation times than the last picture the reader saw. When black comes (the
    // 250 ms freshness rule) is tested on virtual time with the device; here the reader may skip
    // frames on a loaded machine, so the last picture it saw says nothing of the camera's timing.
    void expectBlackAfter(std::int64_t lastIndex) {
        const auto black = reader_.waitFor(signingtest::blackHash(), lastIndex);
        ASSERT_TRUE(black) << "no black frame after the writer went";
        std::optional<std::int64_t> lastPictureNS;
        for (const auto& f : reader_.frames()) {
            if (f.index < black->index && f.hash != signingtest::blackHash()) lastPictureNS = f.pts;
        }
        ASSERT_TRUE(lastPictureNS);
        EXPECT_GT(black->pts, *lastPictureNS);
    }

    signingtest::TempDir dir_;
    CameraUnderTest camera_;
    Reader reader_{camera_, dir_ / "reader.log"};
};

TEST_F(FrameRoad, EachPictureIsShownThenBlackWhenTheWriterStops) {
    auto writer = camera_.startWriter();
    ASSERT_EQ(CameraUnderTest::firstLine(*writer), R"({"ready":true})");
    const auto [last, written] = streamPatterns(*writer, 1, 3);
    EXPECT_EQ(writer->stdoutLines().size(), std::size_t(1 + written))
        << "ready and exactly one ack per frame";
    writer->closeStdin();
    const auto status = writer->waitFor(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0));
    expectBlackAfter(last);
}

TEST_F(FrameRoad, KilledWriterLeavesBlackAndANewWriterTakesOver) {
    auto writer = camera_.startWriter();
    ASSERT_EQ(CameraUnderTest::firstLine(*writer), R"({"ready":true})");
    const std::int64_t last = streamPatterns(*writer, 4, 1).first;
    writer->kill(SIGKILL);
    ASSERT_TRUE(writer->waitFor(10s));
    expectBlackAfter(last);

    auto next = camera_.startWriter();
    ASSERT_EQ(CameraUnderTest::firstLine(*next), R"({"ready":true})") << camera_.log();
    streamPatterns(*next, 7, 1);
}

}  // namespace
