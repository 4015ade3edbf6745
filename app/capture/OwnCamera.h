// Which capture devices are the Orvane camera itself, so that the camera list never offers the
// camera as its own source (a loop that shows nothing but itself).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orvane::capture {

// The name the camera goes by everywhere: its device name, its PipeWire node description, the card
// name a V4L2 loopback or compatibility layer shows for it.
inline constexpr std::string_view kOwnCameraName = "Orvane Camera";

// A node that the platform's PipeWire publisher made: node.name "hostos-camera.<id>" (and its
// ".rgb" sibling), object.path "hostos:<id>...", device.api "hostos", or a description that is the
// camera's name. `properties` are the node's global properties from the registry.
bool isOwnPipeWireNode(const std::map<std::string, std::string>& properties);

// A V4L2 card name that is the camera's ("Orvane Camera", "Orvane Camera (RGB)").
bool isOwnCardName(std::string_view card);

}  // namespace orvane::capture
