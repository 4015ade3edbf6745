// Which cameras the PipeWire export publishes, with which picture, under which node name.
#include <gtest/gtest.h>

#include "tools/pipewire/CameraSource.h"

namespace {

using hostos::tools::DeviceInfo;
using hostos::tools::StreamInfo;
using hostos::tools::pipewire::cameraSource;
using hostos::tools::pipewire::nodeName;

// Builds a stream at 30 frames a second (1/30 s each). The tests treat direction 1 as a source and
// 0 as a sink. Both format and frameDuration are optional fields, so a test can reset either one
// afterwards.
StreamInfo stream(cmio::ObjectID id, std::uint32_t direction, std::uint32_t pixelFormat,
                  std::int32_t width, std::int32_t height) {
    StreamInfo s;
    s.id = id;
    s.direction = direction;
    s.format = cmio::StreamFormat{pixelFormat, width, height};
    s.frameDuration = cm::timeMake(1, 30);
    return s;
}

DeviceInfo camera(std::vector<StreamInfo> streams) {
    DeviceInfo d;
    d.id = 7;
    d.uid = "CAM-1";
    d.name = "A Camera";
    d.streams = std::move(streams);
    return d;
}

TEST(CameraSource, PublishesTheFirstSourceStreamWithItsPictureAndRate) {
    DeviceInfo device = camera({stream(8, 0, cv::kPixelFormatType_32BGRA, 64, 48),
                                stream(9, 1, cv::kPixelFormatType_32BGRA, 1280, 720)});
    // A duration is the inverse of a rate: 1001/30000 s per frame must come out as 30000/1001,
    // with the two terms swapped.
    device.streams[1].frameDuration = cm::timeMake(1001, 30000);
    std::string why;
    const auto source = cameraSource(device, &why);
    ASSERT_TRUE(source) << why;
    EXPECT_EQ(source->device, 7u);
    EXPECT_EQ(source->stream, 9u);  // the source, not the sink listed first
    EXPECT_EQ(source->name, "A Camera");
    EXPECT_EQ(source->width, 1280u);
    EXPECT_EQ(source->height, 720u);
    EXPECT_EQ(source->rateNum, 30000u);
    EXPECT_EQ(source->rateDen, 1001u);

    // Without a stated duration the rate must fall back to 30/1, which cannot come from the
    // 1001/30000 set above.
    device.streams[1].frameDuration.reset();
    const auto unstated = cameraSource(device, &why);
    ASSERT_TRUE(unstated);
    EXPECT_EQ(unstated->rateNum, 30u);
    EXPECT_EQ(unstated->rateDen, 1u);
}

TEST(CameraSource, RefusesCamerasItCannotShow) {
    // Each case spoils one property of an otherwise acceptable camera, so a refusal points to that
    // property.
    const struct {
        const char* what;
        DeviceInfo device;
    } cases[] = {
        {"no source stream", camera({stream(8, 0, cv::kPixelFormatType_32BGRA, 64, 48)})},
        {"another pixel format", camera({stream(8, 1, 0x34323076 /* '420v' */, 64, 48)})},
        {"no size", camera({stream(8, 1, cv::kPixelFormatType_32BGRA, 0, 48)})},
        {"a negative size", camera({stream(8, 1, cv::kPixelFormatType_32BGRA, 64, -48)})},
        {"an absurd size", camera({stream(8, 1, cv::kPixelFormatType_32BGRA, 1 << 20, 48)})},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, so that a reason left by an earlier one cannot pass the
        // check below.
        std::string why;
        EXPECT_FALSE(cameraSource(c.device, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    // The helper always fills in a format, so the missing one is made here by resetting it.
    DeviceInfo unformatted = camera({stream(8, 1, cv::kPixelFormatType_32BGRA, 64, 48)});
    unformatted.streams[0].format.reset();
    std::string why;
    EXPECT_FALSE(cameraSource(unformatted, &why));
}

TEST(NodeName, IsStablePlainAndBounded) {
    EXPECT_EQ(nodeName("ED441F18-0000-4C6B-9D1A-6F3C2E5ABD14"),
              "hostos-camera.ED441F18-0000-4C6B-9D1A-6F3C2E5ABD14");
    EXPECT_EQ(nodeName("com.example.cam_1"), "hostos-camera.com.example.cam_1");
    EXPECT_EQ(nodeName("a b/c:d\"e\n"), "hostos-camera.a_b_c_d_e_");
    // Replacement works per byte: this two-byte UTF-8 character becomes two underscores.
    EXPECT_EQ(nodeName("\xc3\xa9"), "hostos-camera.__");
    // The limit applies to the part after the prefix: 500 characters are cut to 96.
    EXPECT_EQ(nodeName(std::string(500, 'x')).size(), std::string("hostos-camera.").size() + 96);
}

}  // namespace
