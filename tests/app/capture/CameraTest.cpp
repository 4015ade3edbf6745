// Which devices count as the camera itself, how a camera:NAME argument picks a camera, and what a
// PipeWire registry node becomes in the list.
#include <gtest/gtest.h>

#include "app/capture/Camera.h"
#include "app/capture/OwnCamera.h"
#include "app/capture/PipeWireNodes.h"

namespace orvane::capture {
namespace {

TEST(OwnCameraTest, RecognisesTheCameraByAnyOfItsMarks) {
    using Properties = PipeWireNodes::Properties;
    // The rows marked true have one deciding mark each, so a single match must be enough. The
    // false rows are near misses: "Orvane Cameraman Pro" starts with the camera's name but runs on
    // into another word, and "my-hostos-camera.1" has the prefix in the middle rather than at the
    // start.
    const struct {
        Properties properties;
        bool own;
    } cases[] = {
        {{{"node.name", "hostos-camera.ABC-123"}}, true},
        {{{"node.name", "hostos-camera.ABC-123.rgb"}}, true},
        {{{"object.path", "hostos:ABC:rgb"}}, true},
        {{{"device.api", "hostos"}}, true},
        {{{"node.name", "x"}, {"node.description", "Orvane Camera (RGB)"}}, true},
        {{{"node.name", "x"}, {"node.nick", "Orvane Camera"}}, true},
        {{{"node.name", "v4l2_input.usb-1"},
          {"object.path", "v4l2:/dev/video0"},
          {"node.description", "Orvane Cameraman Pro"}},
         false},
        {{{"node.name", "hostos-camera"}}, false},  // not the publisher's "<prefix>.<id>"
        {{{"node.name", "my-hostos-camera.1"}, {"object.path", "libcamera:hostos:1"}}, false},
    };
    for (const auto& c : cases) {
        // The rows have no names, so a failure prints the joined properties to show which one it
        // was.
        std::string shown;
        for (const auto& [k, v] : c.properties) shown += k + "=" + v + " ";
        EXPECT_EQ(isOwnPipeWireNode(c.properties), c.own) << shown;
    }

    EXPECT_TRUE(isOwnCardName("Orvane Camera"));
    EXPECT_TRUE(isOwnCardName("Orvane Camera (RGB)"));
    // A bare prefix match would accept this one; a suffix counts only in a form like " (RGB)"
    // above.
    EXPECT_FALSE(isOwnCardName("Orvane Cameras"));
    EXPECT_FALSE(isOwnCardName("Orvane"));
    EXPECT_FALSE(isOwnCardName("Integrated Camera"));
}

TEST(CameraTest, ArgumentsAndNamesPickOneCamera) {
    // The prefix must stand at the very start, in lower case, with something after it. Only its
    // own colon is cut off, so a key such as "v4l2:usb-0000:00:14.0-1" keeps the colons inside it.
    for (const auto& [argument, name] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"camera:Integrated Camera", "Integrated Camera"},
             {"camera:v4l2:usb-0000:00:14.0-1", "v4l2:usb-0000:00:14.0-1"},
             {"camera:", std::nullopt},
             {"screen", std::nullopt},
             {"Camera:x", std::nullopt},
             {"/videos/camera:1.mp4", std::nullopt},
         }) {
        EXPECT_EQ(cameraArgument(argument), name) << argument;
    }

    const auto v4l2 = [](std::string key, std::string name, std::string path) {
        return Camera{key, name, Camera::Backend::V4l2, {"video4linux2", path, {}, name}};
    };
    // The cases below refer to these entries by position, so a new camera belongs at the end. Two
    // share the name "USB Camera" and differ in key and path, which makes that name ambiguous.
    const std::vector<Camera> cameras = {
        v4l2("v4l2:usb-1", "Integrated Camera", "/dev/video0"),
        v4l2("v4l2:usb-2", "USB Camera", "/dev/video2"),
        v4l2("v4l2:usb-3", "USB Camera", "/dev/video4"),
        {"pipewire:libcamera.1", "Rear", Camera::Backend::PipeWire, {"pipewire", "41", {}, "Rear"}},
    };
    // A camera is found by its key, its device path or its display name, the last without regard
    // to case: "integrated camera" gives entry 0.
    const struct {
        std::string name;
        int index;  // -1: none
        std::string why;
    } cases[] = {
        {"v4l2:usb-3", 2, ""},
        {"/dev/video2", 1, ""},
        {"integrated camera", 0, ""},
        {"Rear", 3, ""},
        {"USB Camera", -1, "more than one camera is named \"USB Camera\": name it by its key"},
        {"Webcam", -1, "no camera named \"Webcam\""},
        {"/dev/video9", -1, "no camera named \"/dev/video9\""},
    };
    for (const auto& c : cases) {
        std::string why;
        const Camera* found = findCamera(cameras, c.name, &why);
        // This compares addresses: the result must point into the list passed in, not at a copy.
        EXPECT_EQ(found, c.index < 0 ? nullptr : &cameras[c.index]) << c.name;
        // On success the reason stays empty.
        EXPECT_EQ(why, c.why) << c.name;
    }
}

TEST(PipeWireCameraTest, NodesBecomeCamerasOrStayOut) {
    const std::set<std::string> v4l2Paths = {"/dev/video0"};
    // Monitored V4L2 device already listed by the V4L2 side: one entry, not two.
    EXPECT_FALSE(pipeWireCamera({{"node.name", "v4l2_input.a"},
                                 {"object.path", "v4l2:/dev/video0"},
                                 {"node.description", "Integrated Camera"}},
                                v4l2Paths));
    // The camera's own node stays out even though its path is not among the listed ones.
    EXPECT_FALSE(
        pipeWireCamera({{"node.name", "hostos-camera.X"}, {"node.description", "Cam"}}, v4l2Paths));
    // There is no node.name here to build a key from.
    EXPECT_FALSE(pipeWireCamera({{"media.class", "Video/Source"}}, v4l2Paths));

    // A monitored V4L2 device that the V4L2 side did not list opens as that device.
    auto monitored = pipeWireCamera(
        {{"node.name", "v4l2_input.b"}, {"object.path", "v4l2:/dev/video6"}, {"node.nick", "Cam"}},
        v4l2Paths);
    // An assertion that ends the test, because the lines below dereference the optional.
    ASSERT_TRUE(monitored);
    // The key comes from the node's name even though the input opens the device path.
    EXPECT_EQ(monitored->key, "pipewire:v4l2_input.b");
    EXPECT_EQ(monitored->displayName, "Cam");
    EXPECT_EQ(monitored->input, (CaptureInput{"video4linux2", "/dev/video6", {}, "Cam"}));

    // Only PipeWire reads this one: a stream names it by its serial, else by its name.
    const auto only = [&](PipeWireNodes::Properties properties) {
        // A node that is turned down becomes an empty input, so the comparison fails instead of
        // dereferencing nothing.
        auto camera = pipeWireCamera(properties, v4l2Paths);
        return camera ? camera->input : CaptureInput{};
    };
    // With no description or nick, the label falls back to node.name.
    EXPECT_EQ(only({{"node.name", "libcamera_input.rear"}, {"object.serial", "57"}}),
              (CaptureInput{"pipewire", "57", {}, "libcamera_input.rear"}));
    EXPECT_EQ(only({{"node.name", "libcamera_input.rear"}}),
              (CaptureInput{"pipewire", "libcamera_input.rear", {}, "libcamera_input.rear"}));
}

}  // namespace
}  // namespace orvane::capture
