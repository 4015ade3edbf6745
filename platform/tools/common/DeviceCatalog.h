// A snapshot of every camera device and stream the camera hardware interface shows, for the tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostos/cmio.h"
#include "hostos/media.h"

namespace hostos::tools {

struct StreamInfo {
    cmio::ObjectID id = cmio::kObjectUnknown;
    // The device scope the stream was listed in (kCMIODevicePropertyScopeInput or ...Output).
    cmio::PropertyScope scope = 0;
    std::string name;
    // kCMIOStreamPropertyDirection: 0 sink (an application writes into it), 1 source (it is read).
    std::optional<std::uint32_t> direction;
    std::optional<cmio::StreamFormat> format;
    std::optional<cm::Time> frameDuration;

    bool isSource() const { return direction == 1u; }
    bool isSink() const { return direction == 0u; }
};

struct DeviceInfo {
    cmio::ObjectID id = cmio::kObjectUnknown;
    std::string uid;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::optional<std::uint32_t> transportType;
    std::optional<std::uint32_t> runningSomewhere;
    std::vector<StreamInfo> streams;

    // The first stream of direction source (or sink), or none.
    const StreamInfo* firstSource() const;
    const StreamInfo* firstSink() const;
};

// Reads the device list and, for each device, its properties and its streams of both scopes. A
// failure to read the device list is returned as its status (kCMIOHardwareNotRunningError when no
// platform daemon is reachable); a property a device or stream lacks is left empty. Any thread.
cmio::OSStatus listDevices(std::vector<DeviceInfo>* devices);

// A four-character code as text when all four bytes are printable ("BGRA"), else as 0x hex.
std::string fourCCText(std::uint32_t code);

// A status as text: its four-character code when printable, with the number.
std::string statusText(cmio::OSStatus status);

}  // namespace hostos::tools
