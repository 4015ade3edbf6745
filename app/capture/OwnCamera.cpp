// The rule that keeps the camera's own devices out of the camera list.
#include "app/capture/OwnCamera.h"

namespace orvane::capture {

namespace {

// Decides from names and registry properties whether a device is the camera itself; a missing
// property reads as an empty view, which passes none of the tests, and a found one as a view into
// the caller's map.
std::string_view property(const std::map<std::string, std::string>& properties,
                          const std::string& key) {
    const auto it = properties.find(key);
    return it == properties.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

bool isOwnCardName(std::string_view card) {
    // The equality test comes first, so the index below is in range: "Orvane Camera 2" passes,
    // "Orvane Cameras" does not.
    return card == kOwnCameraName ||
           (card.starts_with(kOwnCameraName) && card[kOwnCameraName.size()] == ' ');
}

bool isOwnPipeWireNode(const std::map<std::string, std::string>& properties) {
    return property(properties, "node.name").starts_with("hostos-camera.") ||
           property(properties, "object.path").starts_with("hostos:") ||
           property(properties, "device.api") == "hostos" ||
           isOwnCardName(property(properties, "node.description")) ||
           isOwnCardName(property(properties, "node.nick"));
}

}  // namespace orvane::capture
