// The camera host's properties: one table of readers, one reply point.
#include "Properties.h"

#include <cstring>
#include <optional>

#include "hostos/cmio.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;
using Value = proto::PropertyValue;

namespace {

// A value with a status and no data. answer() adds the request number later, as it does for values
// that succeeded.
Value failed(std::int32_t status) {
    Value v;
    v.status = status;
    return v;
}

template <class T>
Value bytesValue(std::uint8_t kind, const T* data, std::size_t count) {
    // Copies the raw bytes of count elements in the host's own layout, so T has to be trivially
    // copyable. Three object ids make 12 bytes, and a count of 0 makes an empty value.
    Value v;
    v.kind = kind;
    v.data.assign(reinterpret_cast<const char*>(data), sizeof(T) * count);
    return v;
}

Value u32Value(std::uint32_t n) {
    return bytesValue(Value::kU32, &n, 1);
}

Value stringValue(std::string s) {
    Value v;
    v.kind = Value::kString;
    v.data = std::move(s);
    return v;
}

Value timeValue(const proto::WireTime& t) {
    // Rebuilt as cm::Time so that the bytes sent have that struct's layout rather than the wire
    // struct's.
    const cm::Time ct{t.value, t.timescale, t.flags, t.epoch};
    return bytesValue(Value::kTime, &ct, 1);
}

using Subject = Properties::Subject;
enum class Holder : std::uint8_t { System, Device, Stream };

// How one selector of one kind of object is read: from what the daemon holds (`held`), or from the
// provider's answer to a PropertiesRead of `target` (the field `bit` of it, made a value by
// `answered`). `fallback`, where there is one, stands in for a field the provider does not give.
struct Reader {
    Holder holder;
    std::uint32_t selector;
    // Null means the daemon does not hold the value, and then `answered` has to be set.
    Value (*held)(const Subject&) = nullptr;
    // With kProvider, read() sends object id 0; otherwise it sends the id of the device or stream.
    std::uint8_t target = proto::PropertiesRead::kProvider;
    std::uint32_t bit = 0;
    Value (*answered)(const proto::Props&) = nullptr;
    // May itself give nothing, which fromAnswer() turns into the unknown property status.
    std::optional<Value> (*fallback)(const Subject&) = nullptr;
};

// The rows live as long as the program, so a pending read can keep a pointer to its row. A System
// row needs `held`, because get() calls it without a test and with no device or stream in the
// subject. A Device row may use only s.device, and a Stream row only s.stream. The first match
// wins, so a second row for the same holder and selector would never be reached.
const Reader kReaders[] = {
    {Holder::System, cmio::kCMIOHardwarePropertyDevices,
     [](const Subject& s) {
         const auto& list = s.objects.devices();
         return bytesValue(Value::kObjectList, list.data(), list.size());
     }},
    {Holder::System, cmio::kCMIOHardwarePropertyAllowScreenCaptureDevices,
     [](const Subject& s) { return u32Value(s.allowScreenCapture); }},

    {Holder::Device, cmio::kCMIODevicePropertyDeviceUID,
     [](const Subject& s) { return stringValue(ObjectTable::deviceUID(s.device->desc)); }},
    {Holder::Device, cmio::kCMIOObjectPropertyName,
     [](const Subject& s) { return stringValue(s.device->desc.name); }},
    {Holder::Device, cmio::kCMIOObjectPropertyManufacturer, nullptr,
     proto::PropertiesRead::kProvider, proto::Props::kManufacturer,
     [](const proto::Props& p) { return stringValue(p.manufacturer); }},
    {Holder::Device, cmio::kCMIODevicePropertyModelUID, nullptr, proto::PropertiesRead::kDevice,
     proto::Props::kModel, [](const proto::Props& p) { return stringValue(p.model); }},
    {Holder::Device, cmio::kCMIODevicePropertyTransportType, nullptr,
     proto::PropertiesRead::kDevice, proto::Props::kTransportType,
     [](const proto::Props& p) { return u32Value(static_cast<std::uint32_t>(p.transportType)); }},
    {Holder::Device, cmio::kCMIODevicePropertyStreams,
     [](const Subject& s) {
         std::vector<ObjectID> list;
         for (ObjectID sid : s.device->streams) {
             const ObjectTable::Stream* st = s.objects.stream(sid);
             if (st == nullptr) continue;
             // Source streams belong to the input scope and sinks to the output scope. For a
             // device with source 3 and sink 4, the global scope lists 3 and 4, input lists 3,
             // output lists 4, and another scope gives an empty list.
             const bool include = s.scope == cmio::kCMIOObjectPropertyScopeGlobal ||
                                  (s.scope == cmio::kCMIODevicePropertyScopeOutput && st->sink()) ||
                                  (s.scope == cmio::kCMIODevicePropertyScopeInput && !st->sink());
             if (include) list.push_back(sid);
         }
         return bytesValue(Value::kObjectList, list.data(), list.size());
     }},
    {Holder::Device, cmio::kCMIODevicePropertyDeviceIsRunningSomewhere,
     [](const Subject& s) {
         // One started stream is enough, whichever client started it; a device without streams
         // reports 0.
         std::uint32_t running = 0;
         for (ObjectID sid : s.device->streams) {
             const ObjectTable::Stream* st = s.objects.stream(sid);
             if (st != nullptr && !st->started.empty()) running = 1;
         }
         return u32Value(running);
     }},

    // Clients see the extension's sink as the stream they write to.
    {Holder::Stream, cmio::kCMIOStreamPropertyDirection,
     [](const Subject& s) {
         return u32Value(
             static_cast<std::uint32_t>(proto::clientDirection(s.stream->desc.direction)));
     }},
    {Holder::Stream, cmio::kCMIOObjectPropertyName,
     [](const Subject& s) { return stringValue(s.stream->desc.name); }},
    {Holder::Stream, cmio::kCMIOStreamPropertyFormatDescription,
     [](const Subject& s) {
         if (s.stream->desc.formats.empty()) return failed(cmio::kCMIOHardwareUnknownPropertyError);
         const auto& f = s.stream->desc.formats.front();
         const cmio::StreamFormat sf{f.pixelFormat, f.width, f.height};
         return bytesValue(Value::kFormat, &sf, 1);
     }},
    // The extension's current frame duration, else the longest of the stream's first format.
    {Holder::Stream, cmio::kCMIOStreamPropertyFrameDuration, nullptr,
     proto::PropertiesRead::kStream, proto::Props::kFrameDuration,
     [](const proto::Props& p) { return timeValue(p.frameDuration); },
     [](const Subject& s) -> std::optional<Value> {
         // Without a format there is no duration to offer, and the optional stays empty.
         if (s.stream->desc.formats.empty()) return std::nullopt;
         return timeValue(s.stream->desc.formats.front().maxFrameDuration);
     }},
};

const Reader* readerOf(Holder holder, std::uint32_t selector) {
    for (const Reader& r : kReaders) {
        if (r.holder == holder && r.selector == selector) return &r;
    }
    return nullptr;
}

// The value of a provider's answer; `fallback` when the answer lacks the field.
Value fromAnswer(const Reader& r, const proto::CallReply* reply,
                 const std::optional<Value>& fallback) {
    // No reply means that the provider went or did not answer in time. The fallback is not used
    // then, so the client learns that the extension is not running.
    if (reply == nullptr) return failed(cmio::kCMIOHardwareNotRunningError);
    if (reply->status == 0 && reply->props.has(r.bit)) return r.answered(reply->props);
    // For a property with a fallback this also covers a reply with an error status: the client
    // gets the fallback, not the provider's status.
    if (r.fallback != nullptr) {
        return fallback ? *fallback : failed(cmio::kCMIOHardwareUnknownPropertyError);
    }
    if (reply->status != 0) return failed(reply->status);
    // The provider answered with status 0 but left the field out.
    return failed(cmio::kCMIOHardwareUnknownPropertyError);
}

}  // namespace

void Properties::answer(PeerId to, std::uint32_t request, Value value) {
    value.request = request;
    ctx_.send(to, proto::encode(value), Delivery::Reliable);
}

// Each path returns true and leads to one answer, sent now or from a callback. System properties
// are answered here without any provider. For a device or stream the client first has to be
// accepted by the provider, even when the daemon holds the value itself.
bool Properties::get(PeerId from, const proto::PropertyGet& m) {
    if (m.object == cmio::kObjectSystemObject) {
        const Reader* r = readerOf(Holder::System, m.selector);
        const Subject subject{objects_, nullptr, nullptr, m.scope, allowScreenCapture_};
        answer(from, m.request,
               r != nullptr ? r->held(subject) : failed(cmio::kCMIOHardwareUnknownPropertyError));
        return true;
    }
    const PeerId provider = objects_.providerOf(m.object);
    if (provider == 0) {
        answer(from, m.request, failed(cmio::kCMIOHardwareBadObjectError));
        return true;
    }
    // m is captured by copy because the callback may run long after get() has returned, once the
    // provider has answered ClientConnect.
    calls_.withClient(from, provider, [this, from, m, provider](bool ok) {
        if (!ok) return answer(from, m.request, failed(cmio::kCMIOHardwareIllegalOperationError));
        read(from, m, provider);
    });
    return true;
}

// Looks the object up again, since its provider may have withdrawn it while the client waited for
// its connection. A fault set for the selector comes first, then a value the daemon holds, and
// only then is the provider asked.
void Properties::read(PeerId from, const proto::PropertyGet& m, PeerId provider) {
    Subject subject{objects_, objects_.device(m.object), nullptr, m.scope, allowScreenCapture_};
    if (subject.device == nullptr) subject.stream = objects_.stream(m.object);
    if (subject.device == nullptr && subject.stream == nullptr) {
        return answer(from, m.request, failed(cmio::kCMIOHardwareBadObjectError));
    }
    const auto& faults =
        subject.device != nullptr ? subject.device->desc.faults : subject.stream->desc.faults;
    if (auto f = faultOf(hooks_, faults, m.selector)) return answer(from, m.request, failed(*f));
    const Reader* r =
        readerOf(subject.device != nullptr ? Holder::Device : Holder::Stream, m.selector);
    if (r == nullptr)
        return answer(from, m.request, failed(cmio::kCMIOHardwareUnknownPropertyError));
    if (r->held != nullptr) return answer(from, m.request, r->held(subject));

    const ObjectID object = r->target == proto::PropertiesRead::kProvider ? 0 : m.object;
    std::optional<Value> fallback;
    // Worked out before the request goes out: subject points into the object table, and the device
    // or stream may be gone when the reply arrives. The callback therefore captures the finished
    // value and not the subject.
    if (r->fallback != nullptr) fallback = r->fallback(subject);
    calls_.readProperties(
        provider, from, r->target, object,
        [this, from, req = m.request, r, fallback](const proto::CallReply* reply) {
            answer(from, req, fromAnswer(*r, reply, fallback));
        });
}

// Answers with a Status at once in each case and never asks a provider. The one settable property
// is the system object's screen capture switch, and its data must be exactly 4 bytes.
bool Properties::set(PeerId from, const proto::PropertySet& m) {
    auto status = [&](std::int32_t s) {
        ctx_.send(from, proto::encode(proto::Status{m.request, s}), Delivery::Reliable);
    };
    if (m.object == cmio::kObjectSystemObject) {
        if (m.selector != cmio::kCMIOHardwarePropertyAllowScreenCaptureDevices) {
            status(cmio::kCMIOHardwareUnknownPropertyError);
        } else if (m.data.size() != sizeof(std::uint32_t)) {
            status(cmio::kCMIOHardwareBadPropertySizeError);
        } else {
            // The size was checked above, and copying bytes avoids relying on the alignment of the
            // message's data. The value is kept once for the whole host, so a later get() from any
            // client shows it.
            std::memcpy(&allowScreenCapture_, m.data.data(), sizeof allowScreenCapture_);
            status(0);
        }
        return true;
    }
    if (objects_.providerOf(m.object) == 0) {
        status(cmio::kCMIOHardwareBadObjectError);
    } else {
        status(cmio::kCMIOHardwareIllegalOperationError);  // no property of a device or stream is
                                                           // settable
    }
    return true;
}

}  // namespace hostosd
