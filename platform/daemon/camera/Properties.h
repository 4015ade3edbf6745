// The camera host's properties: a client's read of a property of the system object, a device or a
// stream, answered from what the daemon holds or by asking the object's provider (PropertiesRead),
// and its writes (only the system object's screen-capture switch is settable). Every selector an
// object answers is one entry of one table (Properties.cpp: kReaders), and every answer to a read
// leaves through one place (answer), so that a read's way is found in one spot.
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <cstdint>

#include "HostCalls.h"
#include "ObjectTable.h"
#include "Service.h"
#include "TestHooks.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

class Properties {
  public:
    Properties(DaemonContext& context, ObjectTable& objects, HostCalls& calls)
        : ctx_(context), objects_(objects), calls_(calls) {}
    void setTestHooks(const TestHooks* hooks) { hooks_ = hooks; }

    bool get(PeerId from, const hostos::ipc::proto::PropertyGet& m);
    bool set(PeerId from, const hostos::ipc::proto::PropertySet& m);

    // What a property read is asked about: the object (one of device and stream, or neither for
    // the system object) and the scope the client named.
    struct Subject {
        const ObjectTable& objects;
        const ObjectTable::Device* device = nullptr;
        const ObjectTable::Stream* stream = nullptr;
        std::uint32_t scope = 0;
        std::uint32_t allowScreenCapture = 0;
    };

  private:
    // The one reply point of a read: the value (or the status it failed with) for the request.
    void answer(PeerId to, std::uint32_t request, hostos::ipc::proto::PropertyValue value);
    void read(PeerId from, const hostos::ipc::proto::PropertyGet& m, PeerId provider);

    DaemonContext& ctx_;
    ObjectTable& objects_;
    HostCalls& calls_;
    const TestHooks* hooks_ = nullptr;
    std::uint32_t allowScreenCapture_ = 0;
};

}  // namespace hostosd
