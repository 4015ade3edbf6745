// The camera hardware interface, client side: every camera device and stream of the machine is an
// object with a 32-bit identifier whose properties are read and written by address. The objects are
// the ones that camera extensions publish through the platform daemon; every call below is answered
// by the daemon, so a process sees the cameras of all other processes.
//
// Statuses: 0 success; kCMIOHardwareNotRunningError when no daemon can be reached (or it went
// away); the other codes below for a wrong object, property or size.
#pragma once

#include <cstdint>

#include "hostos/media.h"

namespace cmio {

using OSStatus = std::int32_t;
using ObjectID = std::uint32_t;
using PropertySelector = std::uint32_t;
using PropertyScope = std::uint32_t;
using PropertyElement = std::uint32_t;

struct ObjectPropertyAddress {
    PropertySelector mSelector;
    PropertyScope mScope;
    PropertyElement mElement;
};

inline constexpr ObjectID kObjectUnknown = 0;
inline constexpr ObjectID kObjectSystemObject = 1;

constexpr std::uint32_t fourCC(const char (&c)[5]) {
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

// Statuses.
inline constexpr OSStatus kCMIOHardwareNoError = 0;
inline constexpr OSStatus kCMIOHardwareNotRunningError = fourCC("stop");
inline constexpr OSStatus kCMIOHardwareUnspecifiedError = fourCC("what");
inline constexpr OSStatus kCMIOHardwareUnknownPropertyError = fourCC("who?");
inline constexpr OSStatus kCMIOHardwareBadPropertySizeError = fourCC("!siz");
inline constexpr OSStatus kCMIOHardwareIllegalOperationError = fourCC("nope");
inline constexpr OSStatus kCMIOHardwareBadObjectError = fourCC("!obj");
inline constexpr OSStatus kCMIOHardwareBadDeviceError = fourCC("!dev");
inline constexpr OSStatus kCMIOHardwareBadStreamError = fourCC("!str");
inline constexpr OSStatus kCMIODevicePermissionsError = fourCC("!hog");

// Scopes and elements.
inline constexpr PropertyScope kCMIOObjectPropertyScopeGlobal = fourCC("glob");
inline constexpr PropertyScope kCMIODevicePropertyScopeInput = fourCC("inpt");
inline constexpr PropertyScope kCMIODevicePropertyScopeOutput = fourCC("outp");
inline constexpr PropertyElement kCMIOObjectPropertyElementMain = 0;

// Selectors. Strings are written as one cf::StringRef that the reader adopts.
inline constexpr PropertySelector kCMIOHardwarePropertyAllowScreenCaptureDevices = fourCC("yes ");
inline constexpr PropertySelector kCMIOHardwarePropertyDevices = fourCC("dev#");      // ObjectID[]
inline constexpr PropertySelector kCMIOObjectPropertyName = fourCC("lnam");           // string
inline constexpr PropertySelector kCMIOObjectPropertyManufacturer = fourCC("lmak");   // string
inline constexpr PropertySelector kCMIODevicePropertyDeviceUID = fourCC("uid ");      // string
inline constexpr PropertySelector kCMIODevicePropertyModelUID = fourCC("muid");       // string
inline constexpr PropertySelector kCMIODevicePropertyTransportType = fourCC("tran");  // uint32
inline constexpr PropertySelector kCMIODevicePropertyDeviceIsRunningSomewhere =
    fourCC("gone");  // uint32
inline constexpr PropertySelector kCMIODevicePropertyStreams =
    fourCC("stm#");  // ObjectID[] per scope
inline constexpr PropertySelector kCMIOStreamPropertyDirection =
    fourCC("sdir");  // uint32: 0 sink, 1 source
// The stream's one format as {uint32 pixel format, int32 width, int32 height}.
inline constexpr PropertySelector kCMIOStreamPropertyFormatDescription = fourCC("pft ");
// The stream's frame duration as cm::Time.
inline constexpr PropertySelector kCMIOStreamPropertyFrameDuration = fourCC("frdr");

struct StreamFormat {
    std::uint32_t pixelFormat;
    std::int32_t width;
    std::int32_t height;
};

OSStatus objectGetPropertyDataSize(ObjectID objectID, const ObjectPropertyAddress* address,
                                   std::uint32_t qualifierDataSize, const void* qualifierData,
                                   std::uint32_t* dataSize);
OSStatus objectGetPropertyData(ObjectID objectID, const ObjectPropertyAddress* address,
                               std::uint32_t qualifierDataSize, const void* qualifierData,
                               std::uint32_t dataSize, std::uint32_t* dataUsed, void* data);
OSStatus objectSetPropertyData(ObjectID objectID, const ObjectPropertyAddress* address,
                               std::uint32_t qualifierDataSize, const void* qualifierData,
                               std::uint32_t dataSize, const void* data);

// Called on a platform thread whenever the stream's queue is altered: for a sink stream each time
// the extension takes a buffer out of it, for a source stream each time the platform puts a frame
// into it. The token is always null.
using DeviceStreamQueueAlteredProc = void (*)(ObjectID streamID, void* token, void* refCon);

// The stream's buffer queue, one reference to it written to *queue. With a callback, registers it
// (replacing an earlier one); with none, removes the callback. For a sink stream an enqueued sample
// buffer stays counted in this queue until the extension's consume request takes it. For a source
// stream the platform enqueues every frame the extension sends while this client has the stream
// started; the queue is bounded and drops its oldest frame when full.
OSStatus streamCopyBufferQueue(ObjectID streamID, DeviceStreamQueueAlteredProc queueAlteredProc,
                               void* queueAlteredRefCon, cm::SimpleQueue* queue);
// Starting asks the extension (authorisation, then start); status 0 means it runs for this client.
// Every start is matched by a stop when the client process goes, however it goes.
OSStatus deviceStartStream(ObjectID deviceID, ObjectID streamID);
OSStatus deviceStopStream(ObjectID deviceID, ObjectID streamID);

}  // namespace cmio
