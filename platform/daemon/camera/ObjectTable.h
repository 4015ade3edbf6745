// The camera host's objects: the devices and streams providers published, under the object ids the
// daemon gave them (1 is the system object), in the order they were published, and which clients
// have each stream started.
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Service.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

using ObjectID = std::uint32_t;

class ObjectTable {
  public:
    struct Stream {
        ObjectID id = 0, device = 0;
        PeerId provider = 0;
        hostos::ipc::proto::StreamDesc desc;
        std::set<PeerId> started;  // clients that have this stream started
        std::uint64_t nextSequence = 1;
        std::uint64_t notified = 0;  // scheduled outputs reported
        bool sink() const { return desc.direction == hostos::ipc::proto::StreamDirection::Sink; }
    };
    struct Device {
        ObjectID id = 0;
        PeerId provider = 0;
        hostos::ipc::proto::DeviceDesc desc;
        std::vector<ObjectID> streams;
    };

    Device* device(ObjectID id);
    const Device* device(ObjectID id) const;
    Stream* stream(ObjectID id);
    const Stream* stream(ObjectID id) const;
    // The stream of a device as a start or stop names them; none with the status to answer when the
    // device is unknown or the stream is not one of its streams.
    Stream* deviceStream(ObjectID deviceID, ObjectID streamID, std::int32_t* error);
    // The provider of a device or stream; 0 for none.
    PeerId providerOf(ObjectID id) const;

    // Devices in the order they were published (the system object's device list).
    const std::vector<ObjectID>& devices() const { return order_; }
    std::map<ObjectID, Stream>& streams() { return streams_; }
    const std::map<ObjectID, Stream>& streams() const { return streams_; }
    std::vector<ObjectID> devicesOf(PeerId provider) const;
    bool uidPublished(const std::string& uid) const;

    // Gives the devices and their streams ids and lists them. `objects` gets each device's id,
    // then its streams', in order; the summary names them for the log.
    void publish(PeerId provider, const std::vector<hostos::ipc::proto::DeviceDesc>& devices,
                 std::vector<ObjectID>* objects, std::string* summary);
    // Removes the provider's devices and their streams: each device's id, then its streams', in
    // order. *startedBy gets the clients that had one of those streams started.
    std::vector<ObjectID> withdraw(PeerId provider, std::set<PeerId>* startedBy);

    std::string streamName(ObjectID id) const;
    // The uid a device is listed under.
    static std::string deviceUID(const hostos::ipc::proto::DeviceDesc& d);

  private:
    std::map<ObjectID, Device> devices_;
    std::map<ObjectID, Stream> streams_;
    std::vector<ObjectID> order_;
    ObjectID next_ = 2;  // 1 is the system object
};

}  // namespace hostosd
