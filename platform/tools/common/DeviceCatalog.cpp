// Reads devices and streams through the camera hardware interface, one property at a time.
#include "tools/common/DeviceCatalog.h"

#include <cstdio>

#include "hostos/cf.h"

namespace hostos::tools {
namespace {

// Turns the hardware interface's object and property calls into plain C++ values. Variable-length
// identifier lists take two calls, one for the size and one for the data, while strings and
// fixed-size values take one call and must come back in exactly the expected size. listDevices
// starts at the system object and walks down from devices to scopes to streams, filling one
// snapshot that keeps no link to later changes. Only a failed device list ends the walk; below
// that level, a failed read leaves a gap in the result. The text helpers at the end serve
// messages.
cmio::ObjectPropertyAddress address(
    cmio::PropertySelector selector,
    cmio::PropertyScope scope = cmio::kCMIOObjectPropertyScopeGlobal) {
    return {selector, scope, cmio::kCMIOObjectPropertyElementMain};
}

// An array of object identifiers (device list, stream list).
cmio::OSStatus readObjectList(cmio::ObjectID object, const cmio::ObjectPropertyAddress& where,
                              std::vector<cmio::ObjectID>* out) {
    out->clear();
    std::uint32_t size = 0;
    cmio::OSStatus status = cmio::objectGetPropertyDataSize(object, &where, 0, nullptr, &size);
    if (status != cmio::kCMIOHardwareNoError) return status;
    // The size arrives in bytes, so 12 bytes with a four-byte identifier make three entries. An
    // empty list is a success and needs no second call.
    out->resize(size / sizeof(cmio::ObjectID));
    if (out->empty()) return cmio::kCMIOHardwareNoError;
    std::uint32_t used = 0;
    status = cmio::objectGetPropertyData(object, &where, 0, nullptr,
                                         std::uint32_t(out->size() * sizeof(cmio::ObjectID)), &used,
                                         out->data());
    if (status != cmio::kCMIOHardwareNoError) {
        out->clear();
        return status;
    }
    // The second call may deliver less than the first one announced, for example when an object
    // went away in between. Trimming to the bytes really written keeps zero-filled entries from
    // passing as identifiers.
    out->resize(used / sizeof(cmio::ObjectID));
    return cmio::kCMIOHardwareNoError;
}

// An unreadable property and an empty one both come back as an empty string, so a caller cannot
// tell them apart.
std::string readString(cmio::ObjectID object, cmio::PropertySelector selector) {
    const auto where = address(selector);
    cf::StringRef raw = nullptr;
    std::uint32_t used = 0;
    if (cmio::objectGetPropertyData(object, &where, 0, nullptr, sizeof raw, &used, &raw) !=
            cmio::kCMIOHardwareNoError ||
        used != sizeof raw) {
        return {};
    }
    return cf::String::adopt(raw).str();
}

// T must match the property's exact byte layout, since the value is filled as raw memory. A size
// that differs from T counts as absent, which keeps a partly written value from getting out.
template <typename T>
std::optional<T> readValue(cmio::ObjectID object, cmio::PropertySelector selector) {
    const auto where = address(selector);
    T value{};
    std::uint32_t used = 0;
    if (cmio::objectGetPropertyData(object, &where, 0, nullptr, sizeof value, &used, &value) !=
            cmio::kCMIOHardwareNoError ||
        used != sizeof value) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// The pointer refers into `streams` and dangles once that vector changes or the DeviceInfo goes
// away. A stream whose direction could not be read matches neither this search nor firstSink.
const StreamInfo* DeviceInfo::firstSource() const {
    for (const auto& stream : streams) {
        if (stream.isSource()) return &stream;
    }
    return nullptr;
}

const StreamInfo* DeviceInfo::firstSink() const {
    for (const auto& stream : streams) {
        if (stream.isSink()) return &stream;
    }
    return nullptr;
}

cmio::OSStatus listDevices(std::vector<DeviceInfo>* devices) {
    devices->clear();
    std::vector<cmio::ObjectID> ids;
    const cmio::OSStatus status = readObjectList(cmio::kObjectSystemObject,
                                                 address(cmio::kCMIOHardwarePropertyDevices), &ids);
    if (status != cmio::kCMIOHardwareNoError) return status;
    for (const cmio::ObjectID id : ids) {
        DeviceInfo device;
        device.id = id;
        device.uid = readString(id, cmio::kCMIODevicePropertyDeviceUID);
        device.name = readString(id, cmio::kCMIOObjectPropertyName);
        device.manufacturer = readString(id, cmio::kCMIOObjectPropertyManufacturer);
        device.model = readString(id, cmio::kCMIODevicePropertyModelUID);
        device.transportType = readValue<std::uint32_t>(id, cmio::kCMIODevicePropertyTransportType);
        device.runningSomewhere =
            readValue<std::uint32_t>(id, cmio::kCMIODevicePropertyDeviceIsRunningSomewhere);
        // Input streams are appended before output streams, and this order decides which stream
        // firstSource and firstSink find. A scope that cannot be read is skipped without losing
        // the other one.
        for (const cmio::PropertyScope scope :
             {cmio::kCMIODevicePropertyScopeInput, cmio::kCMIODevicePropertyScopeOutput}) {
            std::vector<cmio::ObjectID> streamIDs;
            if (readObjectList(id, address(cmio::kCMIODevicePropertyStreams, scope), &streamIDs) !=
                cmio::kCMIOHardwareNoError) {
                continue;
            }
            for (const cmio::ObjectID streamID : streamIDs) {
                StreamInfo stream;
                stream.id = streamID;
                stream.scope = scope;
                stream.name = readString(streamID, cmio::kCMIOObjectPropertyName);
                stream.direction =
                    readValue<std::uint32_t>(streamID, cmio::kCMIOStreamPropertyDirection);
                stream.format = readValue<cmio::StreamFormat>(
                    streamID, cmio::kCMIOStreamPropertyFormatDescription);
                stream.frameDuration =
                    readValue<cm::Time>(streamID, cmio::kCMIOStreamPropertyFrameDuration);
                device.streams.push_back(std::move(stream));
            }
        }
        devices->push_back(std::move(device));
    }
    return cmio::kCMIOHardwareNoError;
}

std::string fourCCText(std::uint32_t code) {
    // The highest byte comes first, so 0x42475241 reads as "BGRA". A single byte outside 0x20 to
    // 0x7e sends the whole code to hex: 1 gives "0x00000001".
    char text[5] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code), 0};
    bool printable = true;
    for (int i = 0; i < 4; ++i) printable = printable && text[i] >= 0x20 && text[i] < 0x7f;
    if (printable) return text;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", code);
    return hex;
}

std::string statusText(cmio::OSStatus status) {
    const std::string code = fourCCText(std::uint32_t(status));
    // The "0x" prefix is how fourCCText reports an unprintable code; the plain signed number then
    // says more. For example, -1 becomes 0xffffffff there and "-1" here.
    if (code.rfind("0x", 0) == 0) return std::to_string(status);
    return "'" + code + "' (" + std::to_string(status) + ")";
}

}  // namespace hostos::tools
