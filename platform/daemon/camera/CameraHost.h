// The camera host: the daemon service between camera extensions (providers of devices and streams)
// and the client processes that read their properties, write into their sink streams and read
// their source streams. It assigns object ids, calls the extension's sources (through host-call
// messages) on behalf of clients, carries sample buffers both ways (their surfaces kept by the
// SurfaceRegistry), and undoes everything a departing client left behind.
//
// Runs on the daemon's loop thread only (see Service.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Service.h"
#include "SurfaceRegistry.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

class CameraHost final : public Service {
  public:
    // Per writer and stream: buffers waiting for the extension to take them.
    static constexpr std::size_t kSinkQueueCapacity = 8;
    // The capacity the library gives a reader's local queue (reported in QueueInfo).
    static constexpr std::uint32_t kReaderQueueCapacity = 8;
    // Frames delivered to one reader and not given back (SurfaceUnused); further frames skip that
    // reader until it gives some back, so a reader that never reads pins no more than this.
    // (The library's queue holds 8; the rest is room for what an application keeps.)
    static constexpr std::uint32_t kFramesInFlightPerReader = 24;
    // Consume requests one extension may park per writer and stream.
    static constexpr std::size_t kParkedConsumes = 16;
    // Host calls one client may have under way at once, over all extensions
    // (HOSTOS_MAX_CALLS_IN_FLIGHT): at the limit the daemon reads nothing more from that client
    // until a call ends, so no client can queue more work for an extension than this.
    static constexpr std::size_t kCallsInFlightPerClient = 8;
    // Devices the providers of one user may publish together (HOSTOS_MAX_DEVICES_PER_USER); every
    // user together is bounded by proto::kMaxPublishedDevices.
    static constexpr std::size_t kDevicesPerUser = 256;

    // Told when a provider's connection has ended, with the process that held it: that process may
    // live on without its camera (the daemon dropped its connection), and whoever started it can
    // restart it. Loop thread.
    using ProviderLost = std::function<void(pid_t providerPid)>;

    explicit CameraHost(DaemonContext& context);
    ~CameraHost() override;
    void setProviderLost(ProviderLost providerLost) { providerLost_ = std::move(providerLost); }

    std::string_view name() const override { return "camera"; }
    std::uint32_t firstType() const override { return hostos::ipc::proto::kCameraFirst; }
    std::uint32_t lastType() const override { return hostos::ipc::proto::kCameraLast; }
    bool onMessage(PeerId peer, ipc::Message& message) override;
    void onPeerClosed(PeerId peer) override;

    // Whether a client has a stream started of a device that the process providerPid published
    // (the kernel's pid of the provider's connection). Loop thread, like everything here.
    bool providerInUse(pid_t providerPid) const;
    // Runs fn once on the loop, after the current handler, as soon as providerInUse(providerPid) is
    // false: at once when it is false now, else when the last client stopped its stream (or left,
    // or the provider went). Loop thread.
    void whenProviderIdle(pid_t providerPid, std::function<void()> fn);

    // Who may register a provider (publish cameras); without it, every peer may. Loop thread.
    using PublisherCheck = std::function<bool(const Peer& peer)>;
    void setPublisherCheck(PublisherCheck mayPublish) { mayPublish_ = std::move(mayPublish); }

  private:
    using ObjectID = std::uint32_t;
    using Uuid = hostos::ipc::proto::Uuid;
    struct Buffer {
        std::uint64_t sequence = 0;
        SurfaceRegistry::Hold surface;
        hostos::ipc::proto::Sample sample;  // geometry and timing as the writer sent them
    };
    struct Stream {
        ObjectID id = 0, device = 0;
        PeerId provider = 0;
        hostos::ipc::proto::StreamDesc desc;
        std::set<PeerId> started;  // clients that have this stream started
        std::uint64_t nextSequence = 1;
        std::uint64_t notified = 0;  // scheduled outputs reported
        bool sink() const { return desc.direction == 1; }
    };
    struct Device {
        ObjectID id = 0;
        PeerId provider = 0;
        hostos::ipc::proto::DeviceDesc desc;
        std::vector<ObjectID> streams;
    };
    enum class Link { Pending, Connected, Refused };
    struct ClientLink {
        Link state = Link::Pending;
        std::vector<std::function<void(bool)>> waiters;
    };
    using Answer = std::function<void(const hostos::ipc::proto::CallReply*)>;
    struct HostCall {
        Answer done;  // called with null when no answer comes in time; emptied once called
        Answer late;  // an answer that came after `done` gave up (to undo what it did), or none
        DaemonContext::TimerId timer = 0;
    };
    struct Provider {
        Provider() {
        }  // user-provided: clang judges a nested aggregate's constructibility too early
        PeerId peer = 0;
        std::vector<ObjectID> devices;
        std::map<PeerId, ClientLink> clients;
        std::map<std::uint32_t, HostCall> calls;
        std::uint32_t nextCall = 1;
    };
    struct ParkedConsume {
        PeerId extension = 0;
        std::uint32_t request = 0;
    };
    struct PeerState {
        pid_t pid = 0;  // kept for log lines after the connection went
        uid_t uid = 0;
        std::size_t callsInFlight = 0;  // host calls and waiting requests of this client
        Uuid clientID{};
        std::optional<std::string> signingID;
        bool signingRead = false;
        std::set<ObjectID> openQueues;
        std::set<ObjectID> pendingStarts;
        std::map<ObjectID, std::deque<Buffer>> sinkQueues;     // this peer as a writer
        std::map<ObjectID, std::deque<ParkedConsume>> parked;  // consumes waiting for its buffers
        std::optional<Provider> provider;
        std::uint64_t framesDropped = 0;
    };

    // Client requests.
    bool propertyGet(PeerId from, const hostos::ipc::proto::PropertyGet& m);
    bool propertySet(PeerId from, const hostos::ipc::proto::PropertySet& m);
    bool queueOpen(PeerId from, const hostos::ipc::proto::QueueOpen& m);
    bool streamStart(PeerId from, const hostos::ipc::proto::StreamStart& m);
    bool streamStop(PeerId from, const hostos::ipc::proto::StreamStop& m);
    bool enqueue(PeerId from, hostos::ipc::proto::Enqueue& m, ipc::Message& raw);
    bool dequeue(PeerId from, const hostos::ipc::proto::Dequeue& m);
    // Extension requests.
    bool registerProvider(PeerId from, const hostos::ipc::proto::RegisterProvider& m);
    bool sendSample(PeerId from, hostos::ipc::proto::SendSample& m, ipc::Message& raw);
    bool consume(PeerId from, const hostos::ipc::proto::Consume& m);
    bool notifyOutput(PeerId from, const hostos::ipc::proto::NotifyOutput& m);
    bool callReply(PeerId from, const hostos::ipc::proto::CallReply& m);
    bool testQueueAltered(PeerId from, const hostos::ipc::proto::TestQueueAltered& m);

    PeerState& state(PeerId peer);
    PeerState* findState(PeerId peer);
    Provider* providerOf(PeerId providerPeer);
    Stream* stream(ObjectID id);
    // The stream of a device as a start or stop names them; none with the status to answer when the
    // device is unknown or the stream is not one of its streams.
    Stream* deviceStream(ObjectID deviceID, ObjectID streamID, std::int32_t* error);
    Device* device(ObjectID id);
    PeerId peerOfClient(const Uuid& clientID) const;
    std::optional<std::int32_t> fault(const std::vector<hostos::ipc::proto::Fault>& faults,
                                      std::uint32_t selector) const;

    // Connects the client to the provider (connectClient) once, then runs fn(true); fn(false) when
    // the provider refused the client or is gone.
    void withClient(PeerId client, PeerId providerPeer, std::function<void(bool)> fn);
    // Sends a host call to the provider and runs done with its answer, or with null when the
    // provider goes or does not answer in time; `late` gets an answer that comes after that.
    // Calls made for a client (client ≠ 0) count toward its share of calls in flight.
    void call(PeerId providerPeer, PeerId client,
              const std::function<ipc::Message(std::uint32_t call)>& build, Answer done,
              Answer late = {});
    // A client's share of the extensions' work: calls under way for it and requests waiting for
    // its connection to a provider. At the limit the daemon stops reading the client.
    void workStarted(PeerId client);
    void workFinished(PeerId client);
    // Asks the provider to stop the stream for the client, whatever it answers: undoes a start the
    // client no longer stands behind (it departed, or was told the start failed).
    void stopForClient(PeerId providerPeer, ObjectID sid, const Uuid& clientID);
    void readProperties(PeerId providerPeer, PeerId client, std::uint8_t target, ObjectID object,
                        std::function<void(const hostos::ipc::proto::CallReply*)> done);

    void serveParked(PeerId writer, ObjectID streamID);
    void deliver(PeerId extension, std::uint32_t request, PeerId writer, ObjectID streamID);
    void replyConsume(PeerId extension, std::uint32_t request, std::int32_t status);

    void providerGone(PeerId peer, PeerState& st);
    // Hands the waiters of whenProviderIdle whose provider is idle now to the loop.
    void checkIdleWaiters();
    void clientGone(PeerId peer, PeerState& st);

    std::string who(PeerId peer) const;
    std::string streamName(ObjectID id);
    void reply(PeerId to, ipc::Message m);

    DaemonContext& ctx_;
    SurfaceRegistry surfaces_;  // before peers_: their queued buffers hold surfaces
    std::map<PeerId, PeerState> peers_;
    std::map<ObjectID, Device> devices_;
    std::map<ObjectID, Stream> streams_;
    std::vector<std::pair<pid_t, std::function<void()>>> idleWaiters_;
    std::vector<ObjectID> deviceOrder_;  // registration order, for the device list
    ObjectID nextObject_ = 2;            // 1 is the system object
    std::uint32_t allowScreenCapture_ = 0;
    std::chrono::milliseconds callTimeout_{5000};
    std::size_t callsInFlightLimit_ = kCallsInFlightPerClient;
    std::size_t devicesPerUser_ = kDevicesPerUser;
    ProviderLost providerLost_;
    PublisherCheck mayPublish_;
};

}  // namespace hostosd
