// V4L2 capture devices from a device folder: which nodes are listed, under which keys, and the list
// following nodes that appear and disappear. A test folder holds plain files named like device
// nodes; the probe answers for them as VIDIOC_QUERYCAP would.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "EventLoop.h"
#include "app/capture/CameraList.h"
#include "app/capture/V4l2Devices.h"

namespace orvane::capture {
namespace {

constexpr std::uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
constexpr std::uint32_t kMetadata = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;

class DeviceFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvane-capture-dev-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // A node in the folder, and what the probe says of it (none: cannot be opened).
    void add(const std::string& name, std::optional<V4l2Capabilities> caps) {
        std::ofstream(folder_ + "/" + name).put('\0');
        answers_[folder_ + "/" + name] = std::move(caps);
    }
    void remove(const std::string& name) { std::filesystem::remove(folder_ + "/" + name); }

    V4l2Probe probe() {
        return [this](const std::string& path) -> std::optional<V4l2Capabilities> {
            const auto it = answers_.find(path);
            return it == answers_.end() ? std::nullopt : it->second;
        };
    }
    std::vector<std::string> keys(const std::vector<Camera>& cameras) {
        std::vector<std::string> out;
        for (const Camera& c : cameras)
            out.push_back(c.key + " " + c.displayName + " " + c.input.location);
        return out;
    }

    std::string folder_;
    std::map<std::string, std::optional<V4l2Capabilities>> answers_;
};

TEST_F(DeviceFolder, ListsCaptureNodesInNodeOrderWithStableKeys) {
    add("video10", V4l2Capabilities{"uvcvideo", "Desk Camera", "usb-0000:00:14.0-2", kCapture});
    add("video2",
        V4l2Capabilities{"uvcvideo", "Integrated Camera", "usb-0000:00:14.0-1", kCapture});
    add("video3",
        V4l2Capabilities{"uvcvideo", "Integrated Camera", "usb-0000:00:14.0-1", kMetadata});
    add("video4", V4l2Capabilities{"uvcvideo", "Integrated IR", "usb-0000:00:14.0-1", kCapture});
    add("video5", V4l2Capabilities{"v4l2 loopback", "Orvane Camera", "platform:v4l2loopback-000",
                                   kCapture | V4L2_CAP_VIDEO_OUTPUT});
    add("video6", std::nullopt);  // no permission, or gone between listing and opening
    add("video7", V4l2Capabilities{"vivid", "", "", kCapture});
    add("video", V4l2Capabilities{"x", "Not a node name", "b", kCapture});
    add("video1a", V4l2Capabilities{"x", "Not a node name", "c", kCapture});
    add("media0", V4l2Capabilities{"x", "Not a video node", "d", kCapture});

    const auto cameras = scanV4l2Devices(folder_, probe());
    EXPECT_EQ(keys(cameras),
              (std::vector<std::string>{
                  "v4l2:usb-0000:00:14.0-1 Integrated Camera " + folder_ + "/video2",
                  "v4l2:usb-0000:00:14.0-1#2 Integrated IR " + folder_ + "/video4",
                  "v4l2:" + folder_ + "/video7 " + folder_ + "/video7 " + folder_ + "/video7",
                  "v4l2:usb-0000:00:14.0-2 Desk Camera " + folder_ + "/video10",
              }));
    ASSERT_FALSE(cameras.empty());
    EXPECT_EQ(cameras[0].input,
              (CaptureInput{"video4linux2", folder_ + "/video2", {}, "Integrated Camera"}));

    EXPECT_TRUE(scanV4l2Devices(folder_ + "/missing", probe()).empty());
    // The real probe: a node that is no V4L2 device, and one that is gone.
    EXPECT_FALSE(queryV4l2Device("/dev/null"));
    EXPECT_FALSE(queryV4l2Device(folder_ + "/video99"));
}

TEST_F(DeviceFolder, CameraListFollowsPluggingAndUnplugging) {
    add("video0", V4l2Capabilities{"uvcvideo", "USB Camera", "usb-1", kCapture});
    CameraList list({.deviceFolder = folder_, .probe = probe(), .pipeWire = false});
    EXPECT_TRUE(list.ready());
    EXPECT_EQ(keys(list.cameras()),
              (std::vector<std::string>{"v4l2:usb-1 USB Camera " + folder_ + "/video0"}));

    int changes = 0;
    QObject::connect(&list, &CameraList::changed, [&] { ++changes; });
    add("video2", V4l2Capabilities{"uvcvideo", "USB Camera", "usb-2", kCapture});
    ASSERT_TRUE(test::runUntil([&] { return list.cameras().size() == 2; }));
    // Two cameras of one name read differently, and the name alone no longer picks one.
    EXPECT_EQ(
        keys(list.cameras()),
        (std::vector<std::string>{"v4l2:usb-1 USB Camera (v4l2:usb-1) " + folder_ + "/video0",
                                  "v4l2:usb-2 USB Camera (v4l2:usb-2) " + folder_ + "/video2"}));
    EXPECT_EQ(list.cameras()[1].input.displayName, "USB Camera (v4l2:usb-2)");
    std::string why;
    EXPECT_EQ(list.find("USB Camera", &why), nullptr);
    EXPECT_EQ(list.find("v4l2:usb-2", &why), &list.cameras()[1]);

    remove("video0");
    ASSERT_TRUE(test::runUntil([&] { return list.cameras().size() == 1; }));
    EXPECT_EQ(keys(list.cameras()),
              (std::vector<std::string>{"v4l2:usb-2 USB Camera " + folder_ + "/video2"}));
    const int afterUnplug = changes;

    // A node the probe cannot answer for yet (udev has not set its permissions) shows up on the
    // next look, and a look that finds nothing new says nothing.
    add("video4", std::nullopt);
    list.rescanDevices();
    EXPECT_EQ(list.cameras().size(), 1u);
    answers_[folder_ + "/video4"] = V4l2Capabilities{"uvcvideo", "Late", "usb-4", kCapture};
    list.rescanDevices();
    ASSERT_EQ(list.cameras().size(), 2u);
    EXPECT_EQ(list.cameras()[1].displayName, "Late");
    EXPECT_EQ(changes, afterUnplug + 1);
}

}  // namespace
}  // namespace orvane::capture
