// What libavformat opens for one capture source: the same location, format and options as the frame
// library's input description, plus the name a person sees, so the application passes it through
// (all but a PipeWire node, which PipeWireStream reads).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::capture {

// The one format that is not libav's: a PipeWire node, opened with PipeWireStream, its location
// being the node's object.serial (or node.name).
inline constexpr std::string_view kPipeWireFormat = "pipewire";

struct CaptureInput {
    std::string format;    // libavformat's input format or device ("video4linux2", "x11grab"),
                           // or kPipeWireFormat
    std::string location;  // what that format opens: a device path, an X display
    std::vector<std::pair<std::string, std::string>> options;  // for the input format, in order
    std::string displayName;                                   // for lists and messages

    friend bool operator==(const CaptureInput&, const CaptureInput&) = default;
};

}  // namespace orvane::capture
