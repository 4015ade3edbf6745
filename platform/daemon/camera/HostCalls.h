// The camera host's calls into extensions: which peers are providers, which clients each provider
// has accepted (ClientConnect answered yes), and the host calls under way with their deadlines.
// Every call is answered exactly once: with the extension's CallReply, or with null when the
// provider goes or does not answer in time (HOSTOS_HOST_CALL_TIMEOUT_MS); an answer that comes
// after that goes to the call's `late`, so that what the extension did can be undone.
//
// A client's share of the extensions' work (calls under way for it and requests waiting for its
// connection to a provider) is bounded (HOSTOS_MAX_CALLS_IN_FLIGHT): at the limit the daemon reads
// nothing more from that client until one ends, so no client can queue more work for an extension.
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "ObjectTable.h"
#include "PeerTable.h"
#include "Service.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

class HostCalls {
  public:
    // Called with null when no answer comes in time or the provider went.
    using Answer = std::function<void(const hostos::ipc::proto::CallReply*)>;
    using Build = std::function<ipc::Message(std::uint32_t call)>;

    HostCalls(DaemonContext& context, PeerTable& peers, std::chrono::milliseconds timeout,
              std::size_t callsInFlightLimit)
        : ctx_(context), peers_(peers), timeout_(timeout), limit_(callsInFlightLimit) {}

    bool isProvider(PeerId peer) const { return providers_.count(peer) != 0; }
    void addProvider(PeerId peer) { providers_[peer]; }
    // Whether the client was accepted by, or is waiting for, the provider.
    bool isClientOf(PeerId provider, PeerId client) const;

    // Sends the host call that build makes and runs done with its answer. Calls made for a client
    // (client != 0) count toward its share.
    void call(PeerId provider, PeerId client, const Build& build, Answer done, Answer late = {});
    // The extension's answer to a call; false when `from` is no provider.
    bool answered(PeerId from, const hostos::ipc::proto::CallReply& reply);
    // Connects the client to the provider (ClientConnect) once, then runs fn(true); fn(false) when
    // the provider refused the client or is gone.
    void withClient(PeerId client, PeerId provider, std::function<void(bool)> fn);
    // Asks the provider to stop the stream for the client, whatever it answers: undoes a start the
    // client no longer stands behind (it departed, or was told the start failed).
    void stopForClient(PeerId provider, ObjectID stream, const hostos::ipc::proto::Uuid& clientID);
    void readProperties(PeerId provider, PeerId client, std::uint8_t target, ObjectID object,
                        Answer done);

    // The clients the provider knows of (accepted, refused or waiting).
    std::set<PeerId> clientsOf(PeerId provider) const;
    // The provider went: its calls under way are answered with null, and requests waiting for a
    // connection to it fail.
    void providerGone(PeerId provider);
    // The client went: every provider that accepted it hears so (ClientDisconnect), and requests
    // of it waiting for a connection fail.
    void clientGone(PeerId client);
    void peerGone(PeerId peer) { inFlight_.erase(peer); }

  private:
    enum class Link { Pending, Connected, Refused };
    struct ClientLink {
        Link state = Link::Pending;
        std::vector<std::function<void(bool)>> waiters;
    };
    struct Call {
        Answer done;  // emptied once called
        Answer late;  // an answer that came after `done` gave up, or none
        DaemonContext::TimerId timer = 0;
    };
    struct Provider {
        std::map<PeerId, ClientLink> clients;
        std::map<std::uint32_t, Call> calls;
        std::uint32_t nextCall = 1;
    };

    Provider* provider(PeerId peer);
    void workStarted(PeerId client);
    void workFinished(PeerId client);
    void connect(PeerId client, PeerId provider);

    DaemonContext& ctx_;
    PeerTable& peers_;
    const std::chrono::milliseconds timeout_;
    const std::size_t limit_;
    std::map<PeerId, Provider> providers_;
    std::map<PeerId, std::size_t> inFlight_;  // per client: calls and waiting requests
};

}  // namespace hostosd
