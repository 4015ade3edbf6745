// The one decoder of daemon messages: framing of every type plus the value checks.
#include "hostos_ipc/Protocol.h"

#include <set>

namespace hostos::ipc::proto {

namespace {

constexpr std::uint32_t kBGRA = 0x42475241;

template <class T>
bool check(const Message& m) {
    auto v = decode<T>(m);
    if (!v) return false;
    if constexpr (requires { v->sample; }) {
        if constexpr (requires { v->hasSample; }) {
            if (!v->hasSample) {
                return v->sample.surface == 0 && !v->sample.hasFd && !v->sample.received;
            }
        }
        return valid(v->sample);
    } else if constexpr (std::is_same_v<T, RegisterProvider>) {
        return valid(*v);
    } else if constexpr (std::is_same_v<T, SurfaceUnused>) {
        return v->surface != 0 && v->uses != 0;
    } else if constexpr (std::is_same_v<T, SurfaceFree>) {
        return v->surface != 0 && v->sends != 0;
    } else if constexpr (std::is_same_v<T, PropertyValue>) {
        return v->kind <= PropertyValue::kTime;
    } else if constexpr (std::is_same_v<T, PropertiesRead>) {
        return v->target <= PropertiesRead::kStream;
    } else {
        return true;
    }
}

bool validFormat(const FormatDesc& f) {
    return f.width > 0 && f.height > 0 && f.width <= 16384 && f.height <= 16384;
}

}  // namespace

bool valid(const Sample& s) {
    if (s.surface == 0 || s.pixelFormat != kBGRA || (s.received && s.hasFd)) return false;
    if (s.width == 0 || s.height == 0 || s.width > 16384 || s.height > 16384) return false;
    // Rows may be padded (an alignment of up to 4096 bytes, or up to 65536 bytes added to each).
    if (s.bytesPerRow < s.width * 4 || s.bytesPerRow > s.width * 4 + 65536 + 4096) return false;
    return true;
}

bool valid(const RegisterProvider& r) {
    std::set<Uuid> ids;
    for (const DeviceDesc& d : r.devices) {
        if (d.name.empty() || !ids.insert(d.id).second) return false;
        if (!d.hasLegacyID && !d.legacyID.empty()) return false;
        for (const StreamDesc& s : d.streams) {
            if (s.name.empty() || s.direction > 1 || s.clockType > 2) return false;
            if (!ids.insert(s.id).second) return false;
            for (const FormatDesc& f : s.formats) {
                if (!validFormat(f)) return false;
            }
        }
    }
    return true;
}

bool validate(const Message& m) {
    switch (m.type) {
        case Hello::kType:
            return check<Hello>(m);
        case HelloReply::kType:
            return check<HelloReply>(m);
        case Ping::kType:
            return check<Ping>(m);
        case Pong::kType:
            return check<Pong>(m);
        case PropertyGet::kType:
            return check<PropertyGet>(m);
        case PropertySet::kType:
            return check<PropertySet>(m);
        case QueueOpen::kType:
            return check<QueueOpen>(m);
        case StreamStart::kType:
            return check<StreamStart>(m);
        case StreamStop::kType:
            return check<StreamStop>(m);
        case Enqueue::kType:
            return check<Enqueue>(m);
        case Dequeue::kType:
            return check<Dequeue>(m);
        case SurfaceReleased::kType:
            return check<SurfaceReleased>(m);
        case SurfaceUnused::kType:
            return check<SurfaceUnused>(m);
        case PropertyValue::kType:
            return check<PropertyValue>(m);
        case Status::kType:
            return check<Status>(m);
        case QueueInfo::kType:
            return check<QueueInfo>(m);
        case Enqueued::kType:
            return check<Enqueued>(m);
        case Dequeued::kType:
            return check<Dequeued>(m);
        case BufferTaken::kType:
            return check<BufferTaken>(m);
        case QueueAltered::kType:
            return check<QueueAltered>(m);
        case Frame::kType:
            return check<Frame>(m);
        case SurfaceGone::kType:
            return check<SurfaceGone>(m);
        case SurfaceFree::kType:
            return check<SurfaceFree>(m);
        case ObjectsGone::kType:
            return check<ObjectsGone>(m);
        case RegisterProvider::kType:
            return check<RegisterProvider>(m);
        case SendSample::kType:
            return check<SendSample>(m);
        case Consume::kType:
            return check<Consume>(m);
        case NotifyOutput::kType:
            return check<NotifyOutput>(m);
        case CallReply::kType:
            return check<CallReply>(m);
        case TestQueueAltered::kType:
            return check<TestQueueAltered>(m);
        case Registered::kType:
            return check<Registered>(m);
        case Consumed::kType:
            return check<Consumed>(m);
        case ClientConnect::kType:
            return check<ClientConnect>(m);
        case ClientDisconnect::kType:
            return check<ClientDisconnect>(m);
        case PropertiesRead::kType:
            return check<PropertiesRead>(m);
        case StartForClient::kType:
            return check<StartForClient>(m);
        case StopForClient::kType:
            return check<StopForClient>(m);
        default:
            return false;
    }
}

}  // namespace hostos::ipc::proto
