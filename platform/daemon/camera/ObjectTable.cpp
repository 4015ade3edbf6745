// The camera host's devices and streams.
#include "ObjectTable.h"

#include <algorithm>

#include "hostos/cmio.h"
#include "hostos/ns.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

ObjectTable::Device* ObjectTable::device(ObjectID id) {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

const ObjectTable::Device* ObjectTable::device(ObjectID id) const {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

ObjectTable::Stream* ObjectTable::stream(ObjectID id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

const ObjectTable::Stream* ObjectTable::stream(ObjectID id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

// *error is written only when the result is null. If device 2 has stream 3 and device 4 has stream
// 5, asking for 2 and 5 gives the bad stream status; an unknown device gives the bad device status
// whatever the stream is.
ObjectTable::Stream* ObjectTable::deviceStream(ObjectID deviceID, ObjectID streamID,
                                               std::int32_t* error) {
    Device* d = device(deviceID);
    Stream* s = stream(streamID);
    if (d == nullptr) {
        *error = cmio::kCMIOHardwareBadDeviceError;
        return nullptr;
    }
    if (s == nullptr || s->device != d->id) {
        *error = cmio::kCMIOHardwareBadStreamError;
        return nullptr;
    }
    return s;
}

// Devices and streams draw their ids from one counter, so an id names at most one of them and the
// order of the two lookups does not matter.
PeerId ObjectTable::providerOf(ObjectID id) const {
    if (const Stream* s = stream(id)) return s->provider;
    if (const Device* d = device(id)) return d->provider;
    return 0;
}

// Returns a copy, which lets withdraw() remove devices while it walks the result.
std::vector<ObjectID> ObjectTable::devicesOf(PeerId provider) const {
    std::vector<ObjectID> out;
    for (ObjectID id : order_) {
        if (const Device* d = device(id); d != nullptr && d->provider == provider)
            out.push_back(id);
    }
    return out;
}

bool ObjectTable::uidPublished(const std::string& uid) const {
    for (const ObjectID id : order_) {
        if (const Device* d = device(id); d != nullptr && deviceUID(d->desc) == uid) return true;
    }
    return false;
}

// Appends to *objects and *summary without clearing them. In a fresh table, a device with two
// streams followed by a device with one get ids 2, 3, 4 and then 5, 6. Ids only grow, so a
// withdrawn object's id is not handed to a later one.
void ObjectTable::publish(PeerId provider, const std::vector<proto::DeviceDesc>& devices,
                          std::vector<ObjectID>* objects, std::string* summary) {
    for (const proto::DeviceDesc& dd : devices) {
        Device d;
        d.id = next_++;
        d.provider = provider;
        d.desc = dd;
        // Stream descriptions are kept in streams_ alone; the loop below reads them from dd, which
        // still has them.
        d.desc.streams.clear();
        objects->push_back(d.id);
        *summary += " device " + std::to_string(d.id) + " '" + dd.name + "'";
        for (const proto::StreamDesc& sd : dd.streams) {
            Stream s;
            s.id = next_++;
            s.device = d.id;
            s.provider = provider;
            s.desc = sd;
            d.streams.push_back(s.id);
            objects->push_back(s.id);
            *summary += " [" + std::string(s.sink() ? "sink" : "source") + " stream " +
                        std::to_string(s.id) + " '" + sd.name + "']";
            streams_.emplace(s.id, std::move(s));
        }
        order_.push_back(d.id);
        devices_.emplace(d.id, std::move(d));
    }
}

std::vector<ObjectID> ObjectTable::withdraw(PeerId provider, std::set<PeerId>* startedBy) {
    std::vector<ObjectID> gone;
    for (ObjectID did : devicesOf(provider)) {
        gone.push_back(did);
        if (Device* d = device(did)) gone.insert(gone.end(), d->streams.begin(), d->streams.end());
    }
    for (ObjectID id : gone) {
        if (Stream* s = stream(id)) {
            // Read before the erase, which destroys the set of clients.
            startedBy->insert(s->started.begin(), s->started.end());
            streams_.erase(id);
        }
        // gone mixes device and stream ids; erasing an id that a container does not hold does
        // nothing, so one loop serves both kinds.
        devices_.erase(id);
        order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    }
    return gone;
}

std::string ObjectTable::streamName(ObjectID id) const {
    const Stream* s = stream(id);
    return "stream " + std::to_string(id) + (s != nullptr ? " '" + s->desc.name + "'" : "");
}

// The legacy identifier wins where there is one, else the text form of the UUID is used.
// uidPublished() and the device UID property both go through here, so a lookup matches what
// clients are shown.
std::string ObjectTable::deviceUID(const proto::DeviceDesc& d) {
    return d.hasLegacyID ? d.legacyID : ns::UUID(d.id).string();
}

}  // namespace hostosd
