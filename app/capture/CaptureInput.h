// What libavformat opens for one capture source: the same location, format and options as the frame
// library's input description, plus the name a person sees, so the application passes it through.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvane::capture {

struct CaptureInput {
    std::string format;    // libavformat's input format or device ("video4linux2", "x11grab")
    std::string location;  // what that format opens: a device path, an X display
    std::vector<std::pair<std::string, std::string>> options;  // for the input format, in order
    std::string displayName;                                   // for lists and messages

    friend bool operator==(const CaptureInput&, const CaptureInput&) = default;
};

}  // namespace orvane::capture
