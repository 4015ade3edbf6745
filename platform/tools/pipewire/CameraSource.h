// What the PipeWire export publishes of one camera: the device, its source stream and the picture
// that stream gives, and the stable name of the PipeWire node that shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/DeviceCatalog.h"

namespace hostos::tools::pipewire {

struct CameraSource {
    cmio::ObjectID device = cmio::kObjectUnknown;
    cmio::ObjectID stream = cmio::kObjectUnknown;
    std::string uid;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Frames per second as a fraction (30/1 for a frame duration of 1/30 s).
    std::uint32_t rateNum = 30;
    std::uint32_t rateDen = 1;

    bool operator==(const CameraSource&) const = default;
};

// The camera as the export publishes it: its first source stream, when that stream gives 32-bit
// BGRA of a sane size; none otherwise (the reason in *why). A stream that states no frame duration
// is taken as 30 per second.
std::optional<CameraSource> cameraSource(const DeviceInfo& device, std::string* why);

// The PipeWire node name for a device UID: "hostos-camera." followed by the UID, every character
// outside [A-Za-z0-9._-] replaced by '_', at most 96 characters of it. The same UID always gives
// the same name, so applications find a camera again after the export, the extension or PipeWire
// restarts.
std::string nodeName(std::string_view uid);
// The name of the camera's PipeWire Device object: "hostos-device." and the UID, as nodeName.
std::string deviceName(std::string_view uid);

}  // namespace hostos::tools::pipewire
