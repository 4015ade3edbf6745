// The camera host service of the daemon: the owner that routes messages to its parts and undoes a
// departing peer's traces.
#include "CameraHost.h"

#include <set>

#include "hostos/cmio.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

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
    : ctx_(context),
      devicesPerUser_(std::size_t(
          numberSetting(context, "HOSTOS_MAX_DEVICES_PER_USER", 0, proto::kMaxPublishedDevices)
              .value_or(kDevicesPerUser))),
      peers_(context),
      calls_(context, peers_,
             std::chrono::milliseconds(
                 numberSetting(context, "HOSTOS_HOST_CALL_TIMEOUT_MS", 1, 600'000)
                     .value_or(kCallTimeout.count())),
             std::size_t(numberSetting(context, "HOSTOS_MAX_CALLS_IN_FLIGHT", 1, 1024)
                             .value_or(kCallsInFlightPerClient))),
      surfaces_(
          [this](PeerId to, ipc::Message m) { ctx_.send(to, std::move(m), Delivery::Reliable); },
          &context),
      rings_(context, objects_, peers_, surfaces_),
      properties_(context, objects_, calls_),
      starts_(context, objects_, peers_, calls_),
      sinkQueues_(context, objects_, peers_, calls_, surfaces_, rings_),
      fanOut_(context, objects_, surfaces_) {
    starts_.setStartHook([this](PeerId client, ObjectID stream, bool started) {
        if (started) {
            sinkQueues_.started(client, stream);
            fanOut_.readerStarted(client, stream);
        } else {
            fanOut_.readerStopped(client, stream);
        }
    });
}

CameraHost::~CameraHost() {
    surfaces_.quiet();
}

bool CameraHost::onMessage(PeerId from, ipc::Message& m) {
    return proto::visit(
        proto::MessagesWhere<receives>{}, m,
        proto::Handlers{
            [&](proto::PropertyGet& p) { return properties_.get(from, p); },
            [&](proto::PropertySet& p) { return properties_.set(from, p); },
            [&](proto::QueueOpen& p) { return sinkQueues_.open(from, p); },
            [&](proto::StreamStart& p) { return starts_.start(from, p); },
            [&](proto::StreamStop& p) { return starts_.stop(from, p); },
            [&](proto::Enqueue& p) { return sinkQueues_.enqueue(from, p, m); },
            [&](proto::Dequeue& p) { return sinkQueues_.dequeue(from, p); },
            [&](proto::SurfaceReleased& p) { return surfaces_.released(from, p.surface); },
            [&](proto::SurfaceUnused& p) { return surfaces_.unused(from, p.surface, p.uses); },
            [&](proto::RingBind& p) { return rings_.bind(from, p, m); },
            [&](proto::RingDone& p) { return rings_.done(from, p); },
            [&](proto::RingRenew& p) { return rings_.renew(from, p); },
            [&](proto::RegisterProvider& p) { return registerProvider(from, p); },
            [&](proto::SendSample& p) { return fanOut_.send(from, p, m); },
            [&](proto::Consume& p) { return sinkQueues_.consume(from, p); },
            [&](proto::NotifyOutput& p) { return sinkQueues_.notifyOutput(from, p); },
            [&](proto::CallReply& p) { return calls_.answered(from, p); },
            [&](proto::TestQueueAltered& p) {
                return testHooks_ != nullptr && testHooks_->queueAltered(from, p);
            },
        });
}

bool CameraHost::registerProvider(PeerId from, const proto::RegisterProvider& m) {
    const PeerTable::Entry& st = peers_.at(from);
    if (calls_.isProvider(from)) return false;  // one provider per connection
    const Peer* peer = ctx_.peer(from);
    if (peer == nullptr) return true;
    auto refuse = [&](std::int32_t status) {
        ctx_.send(from, proto::encode(proto::Registered{m.request, status, {}}),
                  Delivery::Reliable);
        return true;
    };
    if (mayPublish_ && !mayPublish_(*peer)) {
        ctx_.log(peers_.who(from) +
                 " may not publish cameras: it is no extension that the system-extension "
                 "service started");
        return refuse(cmio::kCMIOHardwareIllegalOperationError);
    }
    // Fair shares of the device list: each user's providers together, and everyone's.
    std::size_t ofUser = 0;
    for (const ObjectID id : objects_.devices()) {
        const PeerTable::Entry* owner = peers_.find(objects_.device(id)->provider);
        if (owner != nullptr && owner->uid == st.uid) ++ofUser;
    }
    const std::size_t all = objects_.devices().size();
    if (ofUser + m.devices.size() > devicesPerUser_ ||
        all + m.devices.size() > proto::kMaxPublishedDevices) {
        ctx_.log(peers_.who(from) + " may not publish " + std::to_string(m.devices.size()) +
                 " device(s): uid " + std::to_string(st.uid) + " has " + std::to_string(ofUser) +
                 " of at most " + std::to_string(devicesPerUser_) + ", all users " +
                 std::to_string(all) + " of at most " +
                 std::to_string(proto::kMaxPublishedDevices));
        return refuse(cmio::kCMIOHardwareIllegalOperationError);
    }
    // A device's uid names one provider's camera: the first to publish it keeps it.
    for (const proto::DeviceDesc& dd : m.devices) {
        if (objects_.uidPublished(ObjectTable::deviceUID(dd))) {
            ctx_.log(peers_.who(from) + " may not publish device uid '" +
                     ObjectTable::deviceUID(dd) + "': it is already published");
            return refuse(cmio::kCMIOHardwareBadDeviceError);
        }
    }
    calls_.addProvider(from);
    proto::Registered reg{m.request, 0, {}};
    std::string summary;
    objects_.publish(from, m.devices, &reg.objects, &summary);
    ctx_.log(peers_.who(from) +
             " registered a provider:" + (summary.empty() ? " no devices" : summary));
    ctx_.send(from, proto::encode(reg), Delivery::Reliable);
    return true;
}

// ---- Departures --------------------------------------------------------------------------------
// The parts are told in this order: the provider's objects go (its clients hear ObjectsGone, its
// calls fail), then the peer as a client (its starts are stopped, its buffers dropped, its
// providers hear it left), then each part forgets it.

void CameraHost::onPeerClosed(PeerId peer) {
    if (peers_.find(peer) == nullptr) {
        // Surfaces come with the first sample that names them, before any check that would enter
        // the peer in the table (a buffer refused for its stream): they go with it all the same.
        surfaces_.peerGone(peer);
        return;
    }
    if (calls_.isProvider(peer)) providerGone(peer);
    starts_.clientGone(peer);
    sinkQueues_.writerGone(peer);
    calls_.clientGone(peer);
    starts_.checkIdleWaiters();
    sinkQueues_.peerGone(peer);
    fanOut_.peerGone(peer);
    calls_.peerGone(peer);
    starts_.peerGone(peer);
    rings_.peerGone(peer);
    peers_.erase(peer);
    surfaces_.peerGone(peer);
}

void CameraHost::providerGone(PeerId peer) {
    std::set<PeerId> affected = calls_.clientsOf(peer);
    const std::size_t devices = objects_.devicesOf(peer).size();
    proto::ObjectsGone gone;
    gone.objects = objects_.withdraw(peer, &affected);
    sinkQueues_.streamsGone(gone.objects);
    fanOut_.streamsGone(gone.objects);
    rings_.streamsGone(gone.objects);
    ctx_.log(peers_.who(peer) + "'s provider is gone with " + std::to_string(devices) +
             " device(s)");
    for (PeerId client : affected) {
        if (client != peer) ctx_.send(client, proto::encode(gone), Delivery::Reliable);
    }
    calls_.providerGone(peer);
    // Whoever started the process hears of it: a process left without its camera is restarted.
    const PeerTable::Entry* st = peers_.find(peer);
    if (providerLost_ && st != nullptr && st->pid != 0) providerLost_(st->pid);
    starts_.checkIdleWaiters();
}

}  // namespace hostosd
