// Camera discovery: the device list, each device's unique identifier, the camera's output streams.
#include "bridge/Discovery.h"

#include <stdexcept>

#include "common/Identifiers.h"

namespace orvane {

// Finds the camera by walking from the system object to its devices, from a device to its output
// streams, and from a stream to its direction. Each of these reads builds an address with prop and
// goes through objects or value, where check turns a non-zero status into an exception. findCamera
// catches that exception only around the identifier read; from the other reads it reaches the
// caller.
void check(std::int32_t status) {
    if (status != 0) throw std::runtime_error("CAMERA_IO_ERROR");
}

cmio::ObjectPropertyAddress prop(cmio::PropertySelector selector, cmio::PropertyScope scope) {
    return {selector, scope, cmio::kCMIOObjectPropertyElementMain};
}

std::vector<cmio::ObjectID> objects(cmio::ObjectID object,
                                    const cmio::ObjectPropertyAddress& address) {
    // Two calls: the first asks for the size in bytes, the second fills a list made to that size.
    // An answer of 12 bytes gives 3 entries, and an entry the second call does not write stays 0.
    std::uint32_t size = 0;
    check(cmio::objectGetPropertyDataSize(object, &address, 0, nullptr, &size));
    std::vector<cmio::ObjectID> list(size / sizeof(cmio::ObjectID), 0);
    if (size == 0) return list;
    // The count of bytes used is not looked at: the list keeps size / 4 entries.
    std::uint32_t used = 0;
    check(cmio::objectGetPropertyData(object, &address, 0, nullptr, size, &used, list.data()));
    return list;
}

template <>
cf::String value<cf::String>(cmio::ObjectID object, const cmio::ObjectPropertyAddress& address) {
    cf::StringRef raw = nullptr;
    std::uint32_t used = 0;
    static_assert(sizeof raw == 8, "a string property is read as one 8-byte reference");
    const std::int32_t status =
        cmio::objectGetPropertyData(object, &address, 0, nullptr, sizeof raw, &used, &raw);
    // Must come before check: when check throws, string already owns the reference and releases it
    // during unwinding.
    cf::String string = cf::String::adopt(raw);  // released on every path
    check(status);
    return string;
}

template <>
std::uint32_t value<std::uint32_t>(cmio::ObjectID object,
                                   const cmio::ObjectPropertyAddress& address) {
    std::uint32_t number = 0;
    std::uint32_t used = 0;
    check(cmio::objectGetPropertyData(object, &address, 0, nullptr, sizeof number, &used, &number));
    return number;
}

Device findCamera() {
    const std::uint32_t allow = 1;
    const auto allowAddress = prop(cmio::kCMIOHardwarePropertyAllowScreenCaptureDevices,
                                   cmio::kCMIOObjectPropertyScopeGlobal);
    cmio::objectSetPropertyData(cmio::kObjectSystemObject, &allowAddress, 0, nullptr, sizeof allow,
                                &allow);  // status ignored: nothing below depends on it

    const cf::String camera(CameraIdentifier);
    const auto devices =
        objects(cmio::kObjectSystemObject,
                prop(cmio::kCMIOHardwarePropertyDevices, cmio::kCMIOObjectPropertyScopeGlobal));
    for (const cmio::ObjectID device : devices) {
        cf::String uid;
        try {
            uid = value<cf::String>(device, prop(cmio::kCMIODevicePropertyDeviceUID,
                                                 cmio::kCMIOObjectPropertyScopeGlobal));
        } catch (const std::runtime_error&) {
            continue;  // a device we cannot identify is not the camera
        }
        if (!cf::equal(uid, camera)) continue;

        const auto streams = objects(
            device, prop(cmio::kCMIODevicePropertyStreams, cmio::kCMIODevicePropertyScopeOutput));
        for (const cmio::ObjectID stream : streams) {
            const auto direction = value<std::uint32_t>(
                stream,
                prop(cmio::kCMIOStreamPropertyDirection, cmio::kCMIOObjectPropertyScopeGlobal));
            // The first match wins; directions of later streams are not read, so a failure there
            // cannot raise.
            if (direction == 0) return {device, stream};
        }
        // The camera exists but no stream has direction 0. The non-zero deviceID lets a caller
        // tell this from no camera at all, which returns 0 for both. Later devices with the same
        // identifier are not tried.
        return {device, 0};
    }
    return {};
}

}  // namespace orvane
