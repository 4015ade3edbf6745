// Finding the camera and its sink stream through the camera hardware interface.
#pragma once

#include <cstdint>
#include <vector>

#include "hostos/cf.h"
#include "hostos/cmio.h"

namespace orvane {

// The camera device and its sink stream. 0 means not found; streamID is never non-zero while
// deviceID is 0. Passed by value.
struct Device {
    cmio::ObjectID deviceID = 0;
    cmio::ObjectID streamID = 0;
};

// Looks for the first device whose unique identifier is CameraIdentifier and, on it, the first
// output-scope stream of direction 0. Devices whose identifier cannot be read are skipped. Raises
// std::runtime_error("CAMERA_IO_ERROR") when the device list, the camera's stream list or one of
// its streams' directions cannot be read. Main thread, once per process; keeps no state.
Device findCamera();

// The address of (selector, scope) with element 0.
cmio::ObjectPropertyAddress prop(cmio::PropertySelector selector, cmio::PropertyScope scope);

// The identifier list held by `object`'s property `address`. Raises "CAMERA_IO_ERROR".
std::vector<cmio::ObjectID> objects(cmio::ObjectID object,
                                    const cmio::ObjectPropertyAddress& address);

// One property value of `object`: cf::String (none when the platform wrote none) for a string
// property, std::uint32_t for a numeric one. Raises "CAMERA_IO_ERROR"; a string written by a
// failing read is released.
template <typename T>
T value(cmio::ObjectID object, const cmio::ObjectPropertyAddress& address);
template <>
cf::String value<cf::String>(cmio::ObjectID object, const cmio::ObjectPropertyAddress& address);
template <>
std::uint32_t value<std::uint32_t>(cmio::ObjectID object,
                                   const cmio::ObjectPropertyAddress& address);

// 0 passes; any other platform status raises std::runtime_error("CAMERA_IO_ERROR").
void check(std::int32_t status);

}  // namespace orvane
