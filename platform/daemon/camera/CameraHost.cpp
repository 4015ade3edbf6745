// The camera host service of the daemon: objects, host calls, sample buffers and departures.
#include "CameraHost.h"


#include <algorithm>
#include <cstring>

#include "hostos/cmio.h"
#include "hostos/ns.h"
#include "hostos_internal/signature.h"
#include "hostos_ipc/Socket.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;
using cmio::fourCC;

namespace {

constexpr std::uint32_t kFaultBufferQueue = 1;    // Fault selector: streamCopyBufferQueue fails
constexpr std::uint32_t kFaultEnqueue = 2;        // Fault selector: enqueue fails
constexpr std::uint32_t kFaultNoBufferQueue = 3;  // Fault selector: succeeds without a queue

proto::PropertyValue value(std::uint32_t request, std::int32_t status) {
    proto::PropertyValue v;
    v.request = request;
    v.status = status;
    return v;
}

template <class T>
proto::PropertyValue bytesValue(std::uint32_t request, std::uint8_t kind, const T* data,
                                std::size_t count) {
    proto::PropertyValue v = value(request, 0);
    v.kind = kind;
    v.data.assign(reinterpret_cast<const char*>(data), sizeof(T) * count);
    return v;
}

proto::PropertyValue u32Value(std::uint32_t request, std::uint32_t n) {
    return bytesValue(request, proto::PropertyValue::kU32, &n, 1);
}

proto::PropertyValue stringValue(std::uint32_t request, std::string s) {
    proto::PropertyValue v = value(request, 0);
    v.kind = proto::PropertyValue::kString;
    v.data = std::move(s);
    return v;
}

std::string uuidText(const proto::Uuid& id) {
    return ns::UUID(id).string();
}

// The uid a device is listed under.
std::string deviceUID(const proto::DeviceDesc& d) {
    return d.hasLegacyID ? d.legacyID : uuidText(d.id);
}

}  // namespace

namespace {

// A whole-number setting within [min, max], else none.
std::optional<long> numberSetting(const DaemonContext& context, std::string_view name, long min,
                                  long max) {
    auto t = context.setting(name);
    if (!t) return std::nullopt;
    char* end = nullptr;
    const long v = std::strtol(t->c_str(), &end, 10);
    if (end == t->c_str() || *end != '\0' || v < min || v > max) return std::nullopt;
    return v;
}

}  // namespace

CameraHost::CameraHost(DaemonContext& context)
    : ctx_(context), surfaces_([this](PeerId to, ipc::Message m) { reply(to, std::move(m)); }) {
    if (auto ms = numberSetting(ctx_, "HOSTOS_HOST_CALL_TIMEOUT_MS", 1, 600'000)) {
        callTimeout_ = std::chrono::milliseconds(*ms);
    }
    if (auto n = numberSetting(ctx_, "HOSTOS_MAX_CALLS_IN_FLIGHT", 1, 1024)) {
        callsInFlightLimit_ = std::size_t(*n);
    }
    if (auto n =
            numberSetting(ctx_, "HOSTOS_MAX_DEVICES_PER_USER", 0, proto::kMaxPublishedDevices)) {
        devicesPerUser_ = std::size_t(*n);
    }
}

CameraHost::~CameraHost() {
    surfaces_.quiet();
    peers_.clear();
}

// ---- Routing -----------------------------------------------------------------------------------

bool CameraHost::onMessage(PeerId from, ipc::Message& m) {
    if (!proto::validate(m)) return false;
    switch (m.type) {
        case proto::PropertyGet::kType:
            return propertyGet(from, *proto::decode<proto::PropertyGet>(m));
        case proto::PropertySet::kType:
            return propertySet(from, *proto::decode<proto::PropertySet>(m));
        case proto::QueueOpen::kType:
            return queueOpen(from, *proto::decode<proto::QueueOpen>(m));
        case proto::StreamStart::kType:
            return streamStart(from, *proto::decode<proto::StreamStart>(m));
        case proto::StreamStop::kType:
            return streamStop(from, *proto::decode<proto::StreamStop>(m));
        case proto::Enqueue::kType: {
            auto e = *proto::decode<proto::Enqueue>(m);
            return enqueue(from, e, m);
        }
        case proto::Dequeue::kType:
            return dequeue(from, *proto::decode<proto::Dequeue>(m));
        case proto::SurfaceReleased::kType:
            return surfaces_.released(from, proto::decode<proto::SurfaceReleased>(m)->surface);
        case proto::SurfaceUnused::kType: {
            auto u = *proto::decode<proto::SurfaceUnused>(m);
            return surfaces_.unused(from, u.surface, u.uses);
        }
        case proto::RegisterProvider::kType:
            return registerProvider(from, *proto::decode<proto::RegisterProvider>(m));
        case proto::SendSample::kType: {
            auto s = *proto::decode<proto::SendSample>(m);
            return sendSample(from, s, m);
        }
        case proto::Consume::kType:
            return consume(from, *proto::decode<proto::Consume>(m));
        case proto::NotifyOutput::kType:
            return notifyOutput(from, *proto::decode<proto::NotifyOutput>(m));
        case proto::CallReply::kType:
            return callReply(from, *proto::decode<proto::CallReply>(m));
        case proto::TestQueueAltered::kType:
            return testQueueAltered(from, *proto::decode<proto::TestQueueAltered>(m));
        default:
            return false;  // a type the daemon sends, never receives
    }
}

// ---- Lookups -----------------------------------------------------------------------------------

bool CameraHost::providerInUse(pid_t providerPid) const {
    for (const auto& [id, s] : streams_) {
        if (s.started.empty()) continue;
        auto it = peers_.find(s.provider);
        if (it != peers_.end() && it->second.provider && it->second.pid == providerPid) return true;
    }
    return false;
}

void CameraHost::whenProviderIdle(pid_t providerPid, std::function<void()> fn) {
    idleWaiters_.emplace_back(providerPid, std::move(fn));
    checkIdleWaiters();
}

void CameraHost::checkIdleWaiters() {
    for (auto it = idleWaiters_.begin(); it != idleWaiters_.end();) {
        if (providerInUse(it->first)) {
            ++it;
            continue;
        }
        ctx_.addTimer(std::chrono::nanoseconds(0), std::move(it->second));
        it = idleWaiters_.erase(it);
    }
}

CameraHost::PeerState& CameraHost::state(PeerId peer) {
    auto [it, inserted] = peers_.try_emplace(peer);
    if (inserted) {
        it->second.clientID = ns::UUID::make().bytes();
        if (const Peer* p = ctx_.peer(peer)) {
            it->second.pid = p->pid;
            it->second.uid = p->uid;
        }
    }
    return it->second;
}

CameraHost::PeerState* CameraHost::findState(PeerId peer) {
    auto it = peers_.find(peer);
    return it == peers_.end() ? nullptr : &it->second;
}

CameraHost::Provider* CameraHost::providerOf(PeerId providerPeer) {
    PeerState* st = findState(providerPeer);
    return st != nullptr && st->provider ? &*st->provider : nullptr;
}

CameraHost::Stream* CameraHost::stream(ObjectID id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

CameraHost::Device* CameraHost::device(ObjectID id) {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

PeerId CameraHost::peerOfClient(const Uuid& clientID) const {
    for (const auto& [id, st] : peers_) {
        if (st.clientID == clientID) return id;
    }
    return 0;
}

std::optional<std::int32_t> CameraHost::fault(const std::vector<proto::Fault>& faults,
                                              std::uint32_t selector) const {
    for (const auto& f : faults) {
        if (f.selector == selector) return f.status;
    }
    return std::nullopt;
}

std::string CameraHost::who(PeerId peer) const {
    auto it = peers_.find(peer);
    if (it != peers_.end() && it->second.pid != 0) return "pid " + std::to_string(it->second.pid);
    const Peer* p = ctx_.peer(peer);
    return p != nullptr ? "pid " + std::to_string(p->pid) : "connection " + std::to_string(peer);
}

std::string CameraHost::streamName(ObjectID id) {
    Stream* s = stream(id);
    return "stream " + std::to_string(id) + (s != nullptr ? " '" + s->desc.name + "'" : "");
}

void CameraHost::reply(PeerId to, ipc::Message m) {
    ctx_.send(to, std::move(m), Delivery::Reliable);
}

// ---- Host calls --------------------------------------------------------------------------------

void CameraHost::workStarted(PeerId client) {
    PeerState& cs = state(client);
    if (++cs.callsInFlight >= callsInFlightLimit_) ctx_.holdReading(client, true);
}

void CameraHost::workFinished(PeerId client) {
    PeerState* st = findState(client);
    if (st == nullptr || st->callsInFlight == 0) return;
    if (--st->callsInFlight < callsInFlightLimit_) ctx_.holdReading(client, false);
}

void CameraHost::call(PeerId providerPeer, PeerId client,
                      const std::function<ipc::Message(std::uint32_t)>& build, Answer done,
                      Answer late) {
    Provider* p = providerOf(providerPeer);
    if (p == nullptr) {
        done(nullptr);
        return;
    }
    if (client != 0 && ctx_.peer(client) != nullptr) {
        // The client's share of the extension: at the limit, the daemon reads nothing more from it
        // until one of its calls has ended (answered, timed out or failed).
        workStarted(client);
        done = [this, client, inner = std::move(done)](const proto::CallReply* r) {
            workFinished(client);
            inner(r);
        };
    }
    std::uint32_t id = p->nextCall++;
    if (p->nextCall == 0) p->nextCall = 1;
    auto timer = ctx_.addTimer(callTimeout_, [this, providerPeer, id] {
        Provider* pp = providerOf(providerPeer);
        if (pp == nullptr) return;
        auto it = pp->calls.find(id);
        if (it == pp->calls.end() || !it->second.done) return;
        auto fn = std::move(it->second.done);
        it->second.done = nullptr;
        it->second.timer = 0;
        // Without anything to undo, a late answer is simply ignored.
        if (!it->second.late) pp->calls.erase(it);
        ctx_.log(who(providerPeer) + " did not answer a host call in time");
        fn(nullptr);
    });
    p->calls.emplace(id, HostCall{std::move(done), std::move(late), timer});
    ctx_.send(providerPeer, build(id), Delivery::Reliable);
}

bool CameraHost::callReply(PeerId from, const proto::CallReply& m) {
    Provider* p = providerOf(from);
    if (p == nullptr) return false;
    auto it = p->calls.find(m.call);
    if (it == p->calls.end()) return true;  // answered after its time ran out
    HostCall c = std::move(it->second);
    p->calls.erase(it);
    if (c.done) {
        ctx_.cancelTimer(c.timer);
        c.done(&m);
    } else if (c.late) {
        c.late(&m);
    }
    return true;
}

void CameraHost::readProperties(PeerId providerPeer, PeerId client, std::uint8_t target,
                                ObjectID object,
                                std::function<void(const proto::CallReply*)> done) {
    call(
        providerPeer, client,
        [&](std::uint32_t id) {
            return proto::encode(proto::PropertiesRead{id, target, object});
        },
        std::move(done));
}

void CameraHost::withClient(PeerId client, PeerId providerPeer, std::function<void(bool)> fn) {
    Provider* p = providerOf(providerPeer);
    if (p == nullptr || ctx_.peer(client) == nullptr) {
        fn(false);
        return;
    }
    auto [it, inserted] = p->clients.try_emplace(client);
    ClientLink& link = it->second;
    if (!inserted && link.state != Link::Pending) {
        fn(link.state == Link::Connected);
        return;
    }
    // A request waiting for the connection is work for the extension too: it counts toward the
    // client's share until it runs.
    workStarted(client);
    link.waiters.push_back([this, client, inner = std::move(fn)](bool ok) {
        workFinished(client);
        inner(ok);
    });
    if (!inserted) return;

    PeerState& cs = state(client);
    if (!cs.signingRead) {
        cs.signingRead = true;
        // The identity is the executable the client ran at its handshake, which the daemon holds.
        const Peer* peer = ctx_.peer(client);
        if (peer != nullptr && peer->executable >= 0) {
            cs.signingID = hostos::internal::signingIdentifierOfExecutable(peer->executable);
        }
    }
    const Peer* clientPeer = ctx_.peer(client);
    proto::ClientConnect connect;
    connect.client = cs.clientID;
    connect.pid = clientPeer->pid;
    connect.hasSigningID = cs.signingID.has_value();
    connect.signingID = cs.signingID.value_or("");
    const int executable = clientPeer->executable, pidfd = clientPeer->pidfd;
    call(
        providerPeer, client,
        [&](std::uint32_t id) {
            connect.call = id;
            ipc::UniqueFd exe, process;
            if (executable >= 0 && pidfd >= 0) {
                exe.reset(::fcntl(executable, F_DUPFD_CLOEXEC, 3));
                process.reset(::fcntl(pidfd, F_DUPFD_CLOEXEC, 3));
            }
            // Without them the extension finds no code for the client: it is refused as unsigned.
            connect.hasCode = exe && process;
            ipc::Message m = proto::encode(connect);
            if (connect.hasCode) {
                m.fds.push_back(std::move(exe));
                m.fds.push_back(std::move(process));
            }
            return m;
        },
        [this, client, providerPeer](const proto::CallReply* r) {
            Provider* pp = providerOf(providerPeer);
            if (pp == nullptr) return;
            auto lit = pp->clients.find(client);
            if (lit == pp->clients.end()) return;
            bool ok = r != nullptr && r->status == 0;
            lit->second.state = ok ? Link::Connected : Link::Refused;
            auto waiters = std::move(lit->second.waiters);
            lit->second.waiters.clear();
            PeerState* cst = findState(client);
            ctx_.log(who(client) + (ok ? " connected to " : " was refused by ") +
                     who(providerPeer) + " (signing id " +
                     (cst && cst->signingID ? *cst->signingID : "none") + ")");
            for (auto& w : waiters) w(ok);
        },
        // Counted as refused when the answer did not come in time: a late yes is taken back.
        [this, providerPeer, clientID = cs.clientID](const proto::CallReply* r) {
            if (r != nullptr && r->status == 0) {
                reply(providerPeer, proto::encode(proto::ClientDisconnect{clientID}));
            }
        });
}

// ---- Client requests ---------------------------------------------------------------------------

bool CameraHost::propertyGet(PeerId from, const proto::PropertyGet& m) {
    const std::uint32_t req = m.request;
    if (m.object == cmio::kObjectSystemObject) {
        if (m.selector == cmio::kCMIOHardwarePropertyDevices) {
            reply(from, proto::encode(bytesValue(req, proto::PropertyValue::kObjectList,
                                                 deviceOrder_.data(), deviceOrder_.size())));
        } else if (m.selector == cmio::kCMIOHardwarePropertyAllowScreenCaptureDevices) {
            reply(from, proto::encode(u32Value(req, allowScreenCapture_)));
        } else {
            reply(from, proto::encode(value(req, cmio::kCMIOHardwareUnknownPropertyError)));
        }
        return true;
    }
    PeerId provider = 0;
    if (Device* d = device(m.object)) provider = d->provider;
    if (Stream* s = stream(m.object)) provider = s->provider;
    if (provider == 0) {
        reply(from, proto::encode(value(req, cmio::kCMIOHardwareBadObjectError)));
        return true;
    }
    withClient(from, provider, [this, from, m, provider, req](bool ok) {
        auto fail = [&](std::int32_t status) { reply(from, proto::encode(value(req, status))); };
        if (!ok) return fail(cmio::kCMIOHardwareIllegalOperationError);
        auto fromExtension = [this, from, req](
                                 std::uint32_t bit,
                                 std::function<proto::PropertyValue(const proto::Props&)> get) {
            return [this, from, req, bit, get](const proto::CallReply* r) {
                if (r == nullptr || r->status != 0) {
                    reply(from,
                          proto::encode(value(
                              req, r == nullptr ? cmio::kCMIOHardwareNotRunningError : r->status)));
                } else if (!r->props.has(bit)) {
                    reply(from, proto::encode(value(req, cmio::kCMIOHardwareUnknownPropertyError)));
                } else {
                    reply(from, proto::encode(get(r->props)));
                }
            };
        };
        if (Device* d = device(m.object)) {
            if (auto f = fault(d->desc.faults, m.selector)) return fail(*f);
            switch (m.selector) {
                case cmio::kCMIODevicePropertyDeviceUID:
                    reply(from,
                          proto::encode(stringValue(
                              req, d->desc.hasLegacyID ? d->desc.legacyID : uuidText(d->desc.id))));
                    return;
                case cmio::kCMIOObjectPropertyName:
                    reply(from, proto::encode(stringValue(req, d->desc.name)));
                    return;
                case cmio::kCMIOObjectPropertyManufacturer:
                    readProperties(
                        provider, from, proto::PropertiesRead::kProvider, 0,
                        fromExtension(proto::Props::kManufacturer, [req](const proto::Props& p) {
                            return stringValue(req, p.manufacturer);
                        }));
                    return;
                case cmio::kCMIODevicePropertyModelUID:
                    readProperties(
                        provider, from, proto::PropertiesRead::kDevice, d->id,
                        fromExtension(proto::Props::kModel, [req](const proto::Props& p) {
                            return stringValue(req, p.model);
                        }));
                    return;
                case cmio::kCMIODevicePropertyTransportType:
                    readProperties(
                        provider, from, proto::PropertiesRead::kDevice, d->id,
                        fromExtension(proto::Props::kTransportType, [req](const proto::Props& p) {
                            return u32Value(req, static_cast<std::uint32_t>(p.transportType));
                        }));
                    return;
                case cmio::kCMIODevicePropertyStreams: {
                    std::vector<ObjectID> list;
                    for (ObjectID sid : d->streams) {
                        Stream* s = stream(sid);
                        if (s == nullptr) continue;
                        bool include =
                            m.scope == cmio::kCMIOObjectPropertyScopeGlobal ||
                            (m.scope == cmio::kCMIODevicePropertyScopeOutput && s->sink()) ||
                            (m.scope == cmio::kCMIODevicePropertyScopeInput && !s->sink());
                        if (include) list.push_back(sid);
                    }
                    reply(from, proto::encode(bytesValue(req, proto::PropertyValue::kObjectList,
                                                         list.data(), list.size())));
                    return;
                }
                case cmio::kCMIODevicePropertyDeviceIsRunningSomewhere: {
                    std::uint32_t running = 0;
                    for (ObjectID sid : d->streams) {
                        if (Stream* s = stream(sid); s != nullptr && !s->started.empty())
                            running = 1;
                    }
                    reply(from, proto::encode(u32Value(req, running)));
                    return;
                }
                default:
                    return fail(cmio::kCMIOHardwareUnknownPropertyError);
            }
        }
        Stream* s = stream(m.object);
        if (s == nullptr) return fail(cmio::kCMIOHardwareBadObjectError);
        if (auto f = fault(s->desc.faults, m.selector)) return fail(*f);
        switch (m.selector) {
            case cmio::kCMIOStreamPropertyDirection:
                // Clients see the extension's sink as the stream they write to (0).
                reply(from, proto::encode(u32Value(req, s->sink() ? 0 : 1)));
                return;
            case cmio::kCMIOObjectPropertyName:
                reply(from, proto::encode(stringValue(req, s->desc.name)));
                return;
            case cmio::kCMIOStreamPropertyFormatDescription: {
                if (s->desc.formats.empty()) return fail(cmio::kCMIOHardwareUnknownPropertyError);
                const auto& f = s->desc.formats.front();
                cmio::StreamFormat sf{f.pixelFormat, f.width, f.height};
                reply(from, proto::encode(bytesValue(req, proto::PropertyValue::kFormat, &sf, 1)));
                return;
            }
            case cmio::kCMIOStreamPropertyFrameDuration: {
                std::optional<proto::WireTime> fallback;
                if (!s->desc.formats.empty()) fallback = s->desc.formats.front().maxFrameDuration;
                readProperties(
                    provider, from, proto::PropertiesRead::kStream, s->id,
                    [this, from, req, fallback](const proto::CallReply* r) {
                        proto::WireTime t;
                        if (r != nullptr && r->status == 0 &&
                            r->props.has(proto::Props::kFrameDuration)) {
                            t = r->props.frameDuration;
                        } else if (r != nullptr && fallback) {
                            t = *fallback;
                        } else {
                            reply(from, proto::encode(value(
                                            req, r == nullptr
                                                     ? cmio::kCMIOHardwareNotRunningError
                                                     : cmio::kCMIOHardwareUnknownPropertyError)));
                            return;
                        }
                        cm::Time ct{t.value, t.timescale, t.flags, t.epoch};
                        reply(from,
                              proto::encode(bytesValue(req, proto::PropertyValue::kTime, &ct, 1)));
                    });
                return;
            }
            default:
                return fail(cmio::kCMIOHardwareUnknownPropertyError);
        }
    });
    return true;
}

bool CameraHost::propertySet(PeerId from, const proto::PropertySet& m) {
    auto status = [&](std::int32_t s) { reply(from, proto::encode(proto::Status{m.request, s})); };
    if (m.object == cmio::kObjectSystemObject) {
        if (m.selector != cmio::kCMIOHardwarePropertyAllowScreenCaptureDevices) {
            status(cmio::kCMIOHardwareUnknownPropertyError);
        } else if (m.data.size() != sizeof(std::uint32_t)) {
            status(cmio::kCMIOHardwareBadPropertySizeError);
        } else {
            std::memcpy(&allowScreenCapture_, m.data.data(), sizeof allowScreenCapture_);
            status(0);
        }
        return true;
    }
    if (device(m.object) == nullptr && stream(m.object) == nullptr) {
        status(cmio::kCMIOHardwareBadObjectError);
    } else {
        status(cmio::kCMIOHardwareIllegalOperationError);  // no property of a device or stream is
                                                           // settable
    }
    return true;
}

bool CameraHost::queueOpen(PeerId from, const proto::QueueOpen& m) {
    Stream* s = stream(m.stream);
    if (s == nullptr) {
        reply(from,
              proto::encode(proto::QueueInfo{m.request, cmio::kCMIOHardwareBadStreamError, 0, 0}));
        return true;
    }
    withClient(from, s->provider, [this, from, m](bool ok) {
        Stream* st = stream(m.stream);
        proto::QueueInfo info{m.request, 0, 0, 0};
        if (!ok || st == nullptr) {
            info.status = st == nullptr ? cmio::kCMIOHardwareBadStreamError
                                        : cmio::kCMIOHardwareIllegalOperationError;
        } else if (auto f = fault(st->desc.faults, kFaultBufferQueue)) {
            info.status = *f;
        } else if (fault(st->desc.faults, kFaultNoBufferQueue)) {
            info.direction = st->sink() ? 0 : 1;  // capacity 0: the library gives no queue
        } else {
            info.direction = st->sink() ? 0 : 1;
            info.capacity = st->sink() ? std::uint32_t(kSinkQueueCapacity) : kReaderQueueCapacity;
            state(from).openQueues.insert(st->id);
        }
        reply(from, proto::encode(info));
    });
    return true;
}

CameraHost::Stream* CameraHost::deviceStream(ObjectID deviceID, ObjectID streamID,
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

bool CameraHost::streamStart(PeerId from, const proto::StreamStart& m) {
    auto status = [this, from, req = m.request](std::int32_t s) {
        reply(from, proto::encode(proto::Status{req, s}));
    };
    std::int32_t error = 0;
    Stream* s = deviceStream(m.device, m.stream, &error);
    if (s == nullptr) return status(error), true;
    PeerState& cs = state(from);
    if (s->started.count(from) != 0) return status(0), true;
    if (cs.pendingStarts.count(s->id) != 0)
        return status(cmio::kCMIOHardwareIllegalOperationError), true;
    cs.pendingStarts.insert(s->id);
    const PeerId provider = s->provider;
    const ObjectID sid = s->id;
    withClient(from, provider, [this, from, provider, sid, status](bool ok) {
        if (!ok) {
            if (PeerState* c = findState(from)) c->pendingStarts.erase(sid);
            return status(cmio::kCMIOHardwareIllegalOperationError);
        }
        PeerState& c = state(from);
        proto::StartForClient start{0, sid, c.clientID};
        call(
            provider, from,
            [&](std::uint32_t id) {
                start.call = id;
                return proto::encode(start);
            },
            [this, from, provider, sid, status, clientID = c.clientID](const proto::CallReply* r) {
                PeerState* cst = findState(from);
                if (cst != nullptr) cst->pendingStarts.erase(sid);
                Stream* st = stream(sid);
                const bool started = r != nullptr && r->status == 0;
                if (ctx_.peer(from) == nullptr || cst == nullptr) {
                    // The client left while the extension started the stream for it: undo the
                    // start.
                    if (started && st != nullptr) stopForClient(provider, sid, clientID);
                    return;
                }
                if (st == nullptr) return status(cmio::kCMIOHardwareBadStreamError);
                if (started) {
                    st->started.insert(from);
                    ctx_.log(who(from) + " started " + streamName(sid) + " (" +
                             std::to_string(st->started.size()) + " started)");
                    return status(0);
                }
                ctx_.log(who(provider) + (r == nullptr ? " did not start " : " refused to start ") +
                         streamName(sid) + " for " + who(from));
                status(r == nullptr
                           ? cmio::kCMIOHardwareNotRunningError
                           : (r->status != 0 ? r->status : cmio::kCMIOHardwareUnspecifiedError));
            },
            // The client was told the start failed; a start that happened after all is undone, so
            // that the extension's count stays true.
            [this, provider, sid, clientID = c.clientID](const proto::CallReply* r) {
                if (r == nullptr || r->status != 0 || stream(sid) == nullptr) return;
                ctx_.log("undoing a late start of " + streamName(sid));
                stopForClient(provider, sid, clientID);
            });
    });
    return true;
}

bool CameraHost::streamStop(PeerId from, const proto::StreamStop& m) {
    auto status = [this, from, req = m.request](std::int32_t s) {
        reply(from, proto::encode(proto::Status{req, s}));
    };
    std::int32_t error = 0;
    Stream* s = deviceStream(m.device, m.stream, &error);
    if (s == nullptr) return status(error), true;
    if (s->started.erase(from) == 0) return status(cmio::kCMIOHardwareIllegalOperationError), true;
    ctx_.log(who(from) + " stopped " + streamName(s->id) + " (" +
             std::to_string(s->started.size()) + " started)");
    const ObjectID sid = s->id;
    proto::StopForClient stop{0, sid, state(from).clientID};
    call(
        s->provider, from,
        [&](std::uint32_t id) {
            stop.call = id;
            return proto::encode(stop);
        },
        [this, status](const proto::CallReply*) {
            status(0);
            checkIdleWaiters();
        });
    return true;
}

bool CameraHost::enqueue(PeerId from, proto::Enqueue& m, ipc::Message& raw) {
    bool violation = false;
    SurfaceRegistry::Hold surface = surfaces_.receive(from, m.sample, raw, &violation);
    if (violation) return false;
    auto status = [&](std::int32_t s, std::uint64_t seq = 0) {
        reply(from, proto::encode(proto::Enqueued{m.request, s, seq}));
    };
    Stream* s = stream(m.stream);
    if (s == nullptr || !s->sink()) return status(cmio::kCMIOHardwareBadStreamError), true;
    PeerState& st = state(from);
    if (st.openQueues.count(s->id) == 0)
        return status(cmio::kCMIOHardwareIllegalOperationError), true;
    if (auto f = fault(s->desc.faults, kFaultEnqueue)) return status(*f), true;
    auto& q = st.sinkQueues[s->id];
    if (q.size() >= kSinkQueueCapacity) return status(cm::kSimpleQueueError_QueueIsFull), true;
    const std::uint64_t sequence = s->nextSequence++;
    q.push_back(Buffer{sequence, std::move(surface), m.sample});
    status(0, sequence);
    serveParked(from, s->id);
    return true;
}

bool CameraHost::dequeue(PeerId from, const proto::Dequeue& m) {
    Stream* s = stream(m.stream);
    if (s == nullptr || !s->sink()) {
        reply(from,
              proto::encode(proto::Dequeued{m.request, cmio::kCMIOHardwareBadStreamError, 0}));
        return true;
    }
    PeerState& st = state(from);
    std::uint64_t seq = 0;
    auto it = st.sinkQueues.find(s->id);
    if (it != st.sinkQueues.end() && !it->second.empty()) {
        seq = it->second.front().sequence;
        it->second.pop_front();
    }
    reply(from, proto::encode(proto::Dequeued{m.request, 0, seq}));
    return true;
}

// ---- Extension requests ------------------------------------------------------------------------

bool CameraHost::registerProvider(PeerId from, const proto::RegisterProvider& m) {
    PeerState& st = state(from);
    if (st.provider) return false;  // one provider per connection
    const Peer* peer = ctx_.peer(from);
    if (peer == nullptr) return true;
    if (mayPublish_ && !mayPublish_(*peer)) {
        ctx_.log(who(from) +
                 " may not publish cameras: it is no extension that the system-extension "
                 "service started");
        reply(from, proto::encode(proto::Registered{
                        m.request, cmio::kCMIOHardwareIllegalOperationError, {}}));
        return true;
    }
    // Fair shares of the device list: each user's providers together, and everyone's.
    std::size_t ofUser = 0;
    for (const auto& [id, d] : devices_) {
        if (const PeerState* owner = findState(d.provider);
            owner != nullptr && owner->uid == st.uid)
            ++ofUser;
    }
    if (ofUser + m.devices.size() > devicesPerUser_ ||
        devices_.size() + m.devices.size() > proto::kMaxPublishedDevices) {
        ctx_.log(who(from) + " may not publish " + std::to_string(m.devices.size()) +
                 " device(s): uid " + std::to_string(st.uid) + " has " + std::to_string(ofUser) +
                 " of at most " + std::to_string(devicesPerUser_) + ", all users " +
                 std::to_string(devices_.size()) + " of at most " +
                 std::to_string(proto::kMaxPublishedDevices));
        reply(from, proto::encode(proto::Registered{
                        m.request, cmio::kCMIOHardwareIllegalOperationError, {}}));
        return true;
    }
    // A device's uid names one provider's camera: the first to publish it keeps it.
    std::set<std::string> uids;
    for (const ObjectID id : deviceOrder_) {
        if (const Device* d = device(id)) uids.insert(deviceUID(d->desc));
    }
    for (const proto::DeviceDesc& dd : m.devices) {
        if (uids.count(deviceUID(dd)) != 0) {
            ctx_.log(who(from) + " may not publish device uid '" + deviceUID(dd) +
                     "': it is already published");
            reply(from, proto::encode(
                            proto::Registered{m.request, cmio::kCMIOHardwareBadDeviceError, {}}));
            return true;
        }
    }
    st.provider.emplace();
    st.provider->peer = from;
    proto::Registered reg{m.request, 0, {}};
    std::string summary;
    for (const proto::DeviceDesc& dd : m.devices) {
        Device d;
        d.id = nextObject_++;
        d.provider = from;
        d.desc = dd;
        d.desc.streams.clear();
        reg.objects.push_back(d.id);
        summary += " device " + std::to_string(d.id) + " '" + dd.name + "'";
        for (const proto::StreamDesc& sd : dd.streams) {
            Stream s;
            s.id = nextObject_++;
            s.device = d.id;
            s.provider = from;
            s.desc = sd;
            d.streams.push_back(s.id);
            reg.objects.push_back(s.id);
            summary += " [" + std::string(sd.direction == 1 ? "sink" : "source") + " stream " +
                       std::to_string(s.id) + " '" + sd.name + "']";
            streams_.emplace(s.id, std::move(s));
        }
        st.provider->devices.push_back(d.id);
        deviceOrder_.push_back(d.id);
        devices_.emplace(d.id, std::move(d));
    }
    ctx_.log(who(from) + " registered a provider:" + (summary.empty() ? " no devices" : summary));
    reply(from, proto::encode(reg));
    return true;
}

bool CameraHost::sendSample(PeerId from, proto::SendSample& m, ipc::Message& raw) {
    Stream* s = stream(m.stream);
    if (s == nullptr || s->provider != from || s->sink()) return false;
    bool violation = false;
    SurfaceRegistry::Hold surface = surfaces_.receive(from, m.sample, raw, &violation);
    if (violation) return false;
    for (PeerId reader : s->started) {
        bool sent = false;
        if (surfaces_.usesBy(reader) < kFramesInFlightPerReader) {
            ipc::UniqueFd fd;
            proto::Frame f{s->id, m.discontinuity, m.hostTime,
                           surfaces_.outgoing(reader, surface, m.sample, &fd)};
            ipc::Message msg = proto::encode(f);
            if (fd) msg.fds.push_back(std::move(fd));
            sent = ctx_.send(reader, std::move(msg), Delivery::Droppable);
            if (sent) surfaces_.delivered(reader, surface, f.sample.hasFd);
        }
        if (!sent) {
            if (PeerState* rs = findState(reader)) ++rs->framesDropped;
        }
    }
    return true;
}

bool CameraHost::consume(PeerId from, const proto::Consume& m) {
    Stream* s = stream(m.stream);
    if (s == nullptr || s->provider != from || !s->sink()) return false;
    PeerId writer = peerOfClient(m.client);
    PeerState* ws = writer != 0 ? findState(writer) : nullptr;
    if (ws == nullptr || ctx_.peer(writer) == nullptr) {
        replyConsume(from, m.request, cmio::kCMIOHardwareBadObjectError);  // that client is gone
        return true;
    }
    auto& q = ws->sinkQueues[s->id];
    if (!q.empty()) {
        deliver(from, m.request, writer, s->id);
        return true;
    }
    auto& parked = ws->parked[s->id];
    if (parked.size() >= kParkedConsumes) {
        replyConsume(from, m.request, cmio::kCMIOHardwareIllegalOperationError);
        return true;
    }
    parked.push_back({from, m.request});
    return true;
}

void CameraHost::replyConsume(PeerId extension, std::uint32_t request, std::int32_t status) {
    proto::Consumed c;
    c.request = request;
    c.status = status;
    reply(extension, proto::encode(c));
}

void CameraHost::deliver(PeerId extension, std::uint32_t request, PeerId writer,
                         ObjectID streamID) {
    PeerState& ws = *findState(writer);
    auto& q = ws.sinkQueues[streamID];
    Buffer b = std::move(q.front());
    q.pop_front();
    proto::Consumed c;
    c.request = request;
    c.sequence = b.sequence;
    c.hasMore = !q.empty();
    c.hasSample = true;
    ipc::UniqueFd fd;
    c.sample = surfaces_.outgoing(extension, b.surface, b.sample, &fd);
    ipc::Message msg = proto::encode(c);
    if (fd) msg.fds.push_back(std::move(fd));
    if (ctx_.send(extension, std::move(msg), Delivery::Reliable)) {
        surfaces_.delivered(extension, b.surface, c.sample.hasFd);
    }
    // The buffer left the writer's queue: its removal is what the writer waits for.
    reply(writer, proto::encode(proto::BufferTaken{streamID, b.sequence}));
}

void CameraHost::serveParked(PeerId writer, ObjectID streamID) {
    for (;;) {
        PeerState* ws = findState(writer);
        if (ws == nullptr) return;
        auto pit = ws->parked.find(streamID);
        auto qit = ws->sinkQueues.find(streamID);
        if (pit == ws->parked.end() || pit->second.empty() || qit == ws->sinkQueues.end() ||
            qit->second.empty()) {
            return;
        }
        ParkedConsume pc = pit->second.front();
        pit->second.pop_front();
        if (ctx_.peer(pc.extension) == nullptr) continue;
        deliver(pc.extension, pc.request, writer, streamID);
    }
}

bool CameraHost::notifyOutput(PeerId from, const proto::NotifyOutput& m) {
    Stream* s = stream(m.stream);
    if (s == nullptr || s->provider != from || !s->sink()) return false;
    ++s->notified;
    return true;
}

bool CameraHost::testQueueAltered(PeerId from, const proto::TestQueueAltered& m) {
    Stream* s = stream(m.stream);
    if (s == nullptr || s->provider != from) return false;
    PeerId client = peerOfClient(m.client);
    Provider* p = providerOf(from);
    // Only a client of this provider can be named.
    if (client != 0 && p != nullptr && p->clients.count(client) != 0) {
        ctx_.log(who(from) + " signalled a queue change of " + streamName(s->id) + " to " +
                 who(client) + " (test hook)");
        reply(client, proto::encode(proto::QueueAltered{s->id}));
    }
    return true;
}

// ---- Departures --------------------------------------------------------------------------------

void CameraHost::onPeerClosed(PeerId peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    if (it->second.provider) providerGone(peer, it->second);
    clientGone(peer, it->second);
    // Taken out of the map before it is destroyed, so that surfaces its queues held find no trace
    // of this peer to write to.
    PeerState dying = std::move(it->second);
    peers_.erase(it);
    dying.sinkQueues.clear();
    surfaces_.peerGone(peer);
}

void CameraHost::providerGone(PeerId peer, PeerState& st) {
    Provider p = std::move(*st.provider);
    st.provider.reset();
    proto::ObjectsGone gone;
    for (ObjectID did : p.devices) {
        gone.objects.push_back(did);
        if (Device* d = device(did)) {
            for (ObjectID sid : d->streams) gone.objects.push_back(sid);
        }
    }
    std::set<PeerId> affected;
    for (auto& [client, link] : p.clients) affected.insert(client);
    for (ObjectID id : gone.objects) {
        if (Stream* s = stream(id)) {
            affected.insert(s->started.begin(), s->started.end());
            for (auto& [pid, ps] : peers_) {
                ps.openQueues.erase(id);
                ps.sinkQueues.erase(id);
                ps.parked.erase(id);
            }
            streams_.erase(id);
        }
        devices_.erase(id);
        deviceOrder_.erase(std::remove(deviceOrder_.begin(), deviceOrder_.end(), id),
                           deviceOrder_.end());
    }
    ctx_.log(who(peer) + "'s provider is gone with " + std::to_string(p.devices.size()) +
             " device(s)");
    for (PeerId client : affected) {
        if (client != peer) reply(client, proto::encode(gone));
    }
    for (auto& [id, c] : p.calls) {
        if (!c.done) continue;  // gave up already
        ctx_.cancelTimer(c.timer);
        c.done(nullptr);
    }
    for (auto& [client, link] : p.clients) {
        for (auto& w : link.waiters) w(false);
    }
    // Whoever started the process hears of it: a process left without its camera is restarted.
    if (providerLost_ && st.pid != 0) providerLost_(st.pid);
    checkIdleWaiters();
}

void CameraHost::stopForClient(PeerId providerPeer, ObjectID sid, const Uuid& clientID) {
    call(
        providerPeer, 0,
        [&](std::uint32_t id) {
            return proto::encode(proto::StopForClient{id, sid, clientID});
        },
        [](const proto::CallReply*) {});
}

void CameraHost::clientGone(PeerId peer, PeerState& st) {
    // Every stream start the client made is stopped, so the extension's counts stay true.
    for (auto& entry : streams_) {
        const ObjectID sid = entry.first;
        Stream& s = entry.second;
        if (s.started.erase(peer) == 0) continue;
        ctx_.log("stopping " + streamName(sid) + " for departed " + who(peer) + " (" +
                 std::to_string(s.started.size()) + " started)");
        stopForClient(s.provider, sid, st.clientID);
    }
    std::size_t dropped = 0;
    for (auto& [sid, q] : st.sinkQueues) dropped += q.size();
    st.sinkQueues.clear();
    if (dropped != 0) {
        ctx_.log("dropped " + std::to_string(dropped) + " queued buffer(s) of departed " +
                 who(peer));
    }
    for (auto& [sid, parked] : st.parked) {
        for (const ParkedConsume& pc : parked) {
            replyConsume(pc.extension, pc.request, cmio::kCMIOHardwareBadObjectError);
        }
    }
    st.parked.clear();
    // Then the providers it was connected to hear of its departure.
    for (auto& [pid, ps] : peers_) {
        if (!ps.provider || pid == peer) continue;
        auto lit = ps.provider->clients.find(peer);
        if (lit == ps.provider->clients.end()) continue;
        if (lit->second.state != Link::Refused) {
            reply(pid, proto::encode(proto::ClientDisconnect{st.clientID}));
            ctx_.log(who(peer) + " disconnected from " + who(pid));
        }
        auto waiters = std::move(lit->second.waiters);
        ps.provider->clients.erase(lit);
        for (auto& w : waiters) w(false);
    }
    checkIdleWaiters();
}

}  // namespace hostosd
