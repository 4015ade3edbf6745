// Another camera on the machine, as the camera list offers it, and how a `camera:NAME` argument
// picks one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/CaptureInput.h"

namespace orvane::capture {

struct Camera {
    enum class Backend { V4l2, PipeWire };

    // Unique in a list and stable across plugging and restarts while the device stays on the same
    // port: "v4l2:<bus>" (with "#<n>" for a device's further capture nodes) or
    // "pipewire:<node.name>".
    std::string key;
    std::string displayName;
    Backend backend = Backend::V4l2;
    // How to open it: with libav, or with PipeWireStream when its format is kPipeWireFormat.
    CaptureInput input;
    friend bool operator==(const Camera&, const Camera&) = default;
};

// The NAME of a "camera:NAME" argument; none for any other argument or an empty NAME.
std::optional<std::string> cameraArgument(std::string_view argument);

// The camera that NAME names: its key, else its device path, else its display name compared
// without regard to case when only one camera has it. None, with the reason in *why, when no camera
// or more than one matches.
const Camera* findCamera(const std::vector<Camera>& cameras, std::string_view name,
                         std::string* why);

}  // namespace orvane::capture
