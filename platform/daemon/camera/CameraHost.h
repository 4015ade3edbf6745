// The camera host: the daemon service between camera extensions (providers of devices and streams)
// and the client processes that read their properties, write into their sink streams and read
// their source streams. It owns one part per job and wires them:
//   PeerTable        who the peers are (for log lines, client identifiers, signing identifiers)
//   ObjectTable      the devices and streams providers published, under the daemon's object ids
//   HostCalls        providers, the clients they accepted, and host calls under way
//   Properties       property reads and writes
//   StreamStarts     stream starts and stops on behalf of clients; idle providers
//   SinkQueues       writers' buffers on their way into the extension
//   SinkRings        writers' queues that run in shared memory instead
//   SourceFanOut     the extension's frames out to every reader
//   SurfaceRegistry  the surfaces those buffers and frames travel on
// and undoes, part by part, everything a departing peer left behind (onPeerClosed).
//
// Runs on the daemon's loop thread only (see Service.h), like each of its parts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "HostCalls.h"
#include "ObjectTable.h"
#include "PeerTable.h"
#include "Properties.h"
#include "Service.h"
#include "SinkQueues.h"
#include "SinkRings.h"
#include "SourceFanOut.h"
#include "StreamStarts.h"
#include "SurfaceRegistry.h"
#include "TestHooks.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

class CameraHost final : public Service {
  public:
    // Host calls one client may have under way at once, over all extensions
    // (HOSTOS_MAX_CALLS_IN_FLIGHT).
    static constexpr std::size_t kCallsInFlightPerClient = 8;
    // Devices the providers of one user may publish together (HOSTOS_MAX_DEVICES_PER_USER); every
    // user together is bounded by proto::kMaxPublishedDevices.
    static constexpr std::size_t kDevicesPerUser = 256;
    static constexpr std::chrono::milliseconds kCallTimeout{5000};  // HOSTOS_HOST_CALL_TIMEOUT_MS

    // Told when a provider's connection has ended, with the process that held it: that process may
    // live on without its camera (the daemon dropped its connection), and whoever started it can
    // restart it. Loop thread.
    using ProviderLost = std::function<void(pid_t providerPid)>;

    explicit CameraHost(DaemonContext& context);
    ~CameraHost() override;
    void setProviderLost(ProviderLost providerLost) { providerLost_ = std::move(providerLost); }
    // The test build's hooks (CameraTestHooks.cpp, linked into hostosd-test only).
    void enableTestHooks();

    std::string_view name() const override { return "camera"; }
    std::uint32_t firstType() const override { return hostos::ipc::proto::kCameraRange.first; }
    std::uint32_t lastType() const override { return hostos::ipc::proto::kCameraRange.last; }
    bool restsOnCode(std::uint32_t type) const override {
        return hostos::ipc::proto::restsOnCode(type);
    }
    bool onMessage(PeerId peer, ipc::Message& message) override;
    void onPeerClosed(PeerId peer) override;

    // Whether a client has a stream started of a device that the process providerPid published
    // (the kernel's pid of the provider's connection).
    bool providerInUse(pid_t providerPid) const { return starts_.providerInUse(providerPid); }
    // Runs fn once on the loop, after the current handler, as soon as providerInUse(providerPid) is
    // false: at once when it is false now, else when the last client stopped its stream (or left,
    // or the provider went).
    void whenProviderIdle(pid_t providerPid, std::function<void()> fn) {
        starts_.whenProviderIdle(providerPid, std::move(fn));
    }

    // Who may register a provider (publish cameras); without it, every peer may.
    using PublisherCheck = std::function<bool(const Peer& peer)>;
    void setPublisherCheck(PublisherCheck mayPublish) { mayPublish_ = std::move(mayPublish); }

  private:
    // The messages of the camera range that peers send; onMessage handles each of them.
    static constexpr bool receives(const hostos::ipc::proto::MessageInfo& m) {
        return hostos::ipc::proto::kCameraRange.contains(m.type) &&
               hostos::ipc::proto::toDaemon(m.direction);
    }
    bool registerProvider(PeerId from, const hostos::ipc::proto::RegisterProvider& m);
    void providerGone(PeerId peer);

    DaemonContext& ctx_;
    const std::size_t devicesPerUser_;
    PeerTable peers_;
    ObjectTable objects_;
    HostCalls calls_;
    SurfaceRegistry surfaces_;  // before the queues: their buffers hold surfaces
    SinkRings rings_;           // before the queues, after the surfaces its slots name
    Properties properties_;
    StreamStarts starts_;
    SinkQueues sinkQueues_;
    SourceFanOut fanOut_;
    std::unique_ptr<TestHooks> testHooks_;
    ProviderLost providerLost_;
    PublisherCheck mayPublish_;
};

}  // namespace hostosd
