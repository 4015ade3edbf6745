// The V4L2 capture devices in a device folder (/dev, or a test's folder in its place).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/Camera.h"

namespace orvane::capture {

// What VIDIOC_QUERYCAP tells of a device node; deviceCaps are the node's own (V4L2_CAP_*).
struct V4l2Capabilities {
    std::string driver;
    std::string card;
    std::string busInfo;
    std::uint32_t deviceCaps = 0;
};

// Asks a device node what it is; none when it cannot be opened or is no V4L2 device. Replaced in
// tests, whose folders hold plain files.
using V4l2Probe = std::function<std::optional<V4l2Capabilities>(const std::string& path)>;

// Opens `path` without blocking, asks VIDIOC_QUERYCAP and closes it again.
std::optional<V4l2Capabilities> queryV4l2Device(const std::string& path);

// The capture devices among folder/video<N>, in the order of N: nodes with V4L2_CAP_VIDEO_CAPTURE,
// not the camera's own card, opened with libav's "video4linux2" input. Nodes the probe cannot
// answer for (gone, no permission, no V4L2) are left out. Keys are "v4l2:<bus info>" (the path when
// a driver gives none), with "#2", "#3", ... for further capture nodes of the same device.
std::vector<Camera> scanV4l2Devices(const std::string& folder, const V4l2Probe& probe);

}  // namespace orvane::capture
