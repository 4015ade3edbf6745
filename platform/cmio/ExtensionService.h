// The camera-extension host as seen from an extension process: its provider registered with the
// daemon, host calls carried to the sources on the provider's client queue, and stream operations
// carried to the daemon.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "DaemonConnection.h"
#include "SinkRing.h"
#include "hostos/cmio_extension.h"

namespace cmio::detail {

// Where a provider's registration finds the faults a test asked for on a device or stream. Only
// the test hooks library sets one (HostFaults.cpp, linked by tests alone): the programs users run
// register no faults.
using FaultSource = std::vector<proto::Fault> (*)(const void* object);
void setFaultSource(FaultSource source);

// Threads: host calls arrive on the connection's reader thread and run on the client queue
// (dispatch::async); the ExtensionHost operations are called on the client queue; consume
// completions run on the reader thread, or for a writer whose queue runs in a sink ring on the
// client queue when the buffer was waiting and on the ring's thread when it was not (the rings are
// made and closed on the reader thread, found under ringsMutex_). The object
// tables are written once, on the reader thread,
// before any host call can arrive, and read-only afterwards (published_ orders them); clients_ is
// touched on the client queue only.
class DaemonExtensionHost final : public ExtensionHost,
                                  public std::enable_shared_from_this<DaemonExtensionHost> {
  public:
    DaemonExtensionHost(std::shared_ptr<DaemonConnection> connection,
                        const std::shared_ptr<ExtensionProvider>& provider);

    // Registers the provider; true when the daemon published it.
    bool publish();

    void sendSampleBuffer(ExtensionStream& stream, const cm::SampleBuffer& sampleBuffer,
                          ExtensionStreamDiscontinuityFlags discontinuity,
                          std::uint64_t hostTimeInNanoseconds) override;
    void consumeSampleBufferFromClient(ExtensionStream& stream, const ExtensionClientRef& client,
                                       ExtensionStream::ConsumeCompletion completion) override;
    void notifyScheduledOutputChanged(ExtensionStream& stream,
                                      const ExtensionScheduledOutput& output) override;
    // Test hooks only (HostFaults.cpp): the stream's daemon id, 0 when it is not published.
    std::uint32_t streamID(ExtensionStream& stream) { return idOf(stream); }
    bool post(ipc::Message m) { return connection_->post(std::move(m)); }

    // Reader thread.
    void handle(ipc::Message& m);
    const DaemonConnection* connection() const { return connection_.get(); }

  private:
    std::uint32_t idOf(const ExtensionStream& stream) const;
    void answer(std::uint32_t call, std::int32_t status, const proto::Props& props = {});
    void run(std::function<void()> task);
    // The consume over the daemon (Consume); `viaRing` once the daemon said the writer's queue runs
    // in a ring, so that one it does not know fails rather than asks again.
    void consumeOverDaemon(std::uint32_t id, const proto::Uuid& client,
                           ExtensionStream::ConsumeCompletion completion, bool viaRing);
    std::shared_ptr<CameraRing> ringFor(std::uint32_t stream, const proto::Uuid& client);

    const std::shared_ptr<DaemonConnection> connection_;
    const std::weak_ptr<ExtensionProvider> provider_;
    ExtensionProviderSource* const providerSource_;
    const dispatch::Queue queue_;
    std::atomic<bool> published_{false};
    std::map<std::uint32_t, std::weak_ptr<ExtensionDevice>> devices_;  // written before published_
    std::map<std::uint32_t, std::weak_ptr<ExtensionStream>> streams_;  // written before published_
    std::map<const ExtensionStream*, std::uint32_t> streamIds_;        // written before published_
    std::map<proto::Uuid, ExtensionClientRef> clients_;                // client queue only
    struct Ring {
        std::uint32_t stream = 0;
        proto::Uuid client{};
        std::shared_ptr<CameraRing> ring;
    };
    std::mutex ringsMutex_;
    std::map<std::uint64_t, Ring> rings_;  // guarded by ringsMutex_
};

}  // namespace cmio::detail
