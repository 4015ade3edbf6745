// The camera host's stream starts: a client's start and stop of a stream, made by the stream's
// provider for it (StartForClient, StopForClient), so that the extension's count of clients stays
// true also when a client departs, or when a start it was told had failed happens after all. It
// also tells whoever waits for a provider to be idle (no stream of it started) when it is.
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "HostCalls.h"
#include "ObjectTable.h"
#include "PeerTable.h"
#include "Service.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

class StreamStarts {
  public:
    StreamStarts(DaemonContext& context, ObjectTable& objects, PeerTable& peers, HostCalls& calls)
        : ctx_(context), objects_(objects), peers_(peers), calls_(calls) {}

    // Told when a client's start of a stream succeeded (before it hears so) and when the client
    // stopped it (before it hears so); not for a departed client's starts.
    using StartHook = std::function<void(PeerId client, ObjectID stream, bool started)>;
    void setStartHook(StartHook hook) { startHook_ = std::move(hook); }

    bool start(PeerId from, const hostos::ipc::proto::StreamStart& m);
    bool stop(PeerId from, const hostos::ipc::proto::StreamStop& m);

    // Whether a client has a stream started of a device that the process providerPid published.
    bool providerInUse(pid_t providerPid) const;
    // Runs fn once on the loop, after the current handler, as soon as providerInUse(providerPid) is
    // false.
    void whenProviderIdle(pid_t providerPid, std::function<void()> fn);
    // Hands the waiters whose provider is idle now to the loop.
    void checkIdleWaiters();

    // Every start the departed client made is stopped.
    void clientGone(PeerId client);
    void peerGone(PeerId peer) { pending_.erase(peer); }

  private:
    DaemonContext& ctx_;
    ObjectTable& objects_;
    PeerTable& peers_;
    HostCalls& calls_;
    std::map<PeerId, std::set<ObjectID>> pending_;  // starts under way, per client
    std::vector<std::pair<pid_t, std::function<void()>>> idleWaiters_;
    StartHook startHook_;
};

}  // namespace hostosd
