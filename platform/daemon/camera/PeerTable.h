// What the camera host knows of each peer it has dealt with: its process and user (kept for log
// lines after the connection went), the client identifier extensions know it by, and the signing
// identifier of the executable it ran at its handshake (read once, when it first meets a provider).
// Extensions never learn a peer's connection number, only its client identifier.
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "Service.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

class PeerTable {
  public:
    struct Entry {
        pid_t pid = 0;
        uid_t uid = 0;
        hostos::ipc::proto::Uuid clientID{};
        std::optional<std::string> signingID;
        bool signingRead = false;
    };

    explicit PeerTable(DaemonContext& context) : ctx_(context) {}

    // The peer's entry, made (with a fresh client identifier) on first use.
    Entry& at(PeerId peer);
    Entry* find(PeerId peer);
    const Entry* find(PeerId peer) const;
    // The peer an extension means by a client identifier; 0 for none.
    PeerId byClientID(const hostos::ipc::proto::Uuid& clientID) const;
    // The signing identifier of the executable the peer ran at its handshake, which the daemon
    // holds open; none for unsigned code or a peer without one. Read at the first call only.
    const std::optional<std::string>& signingID(PeerId peer);
    void erase(PeerId peer) { peers_.erase(peer); }

    // "pid N" for log lines, also after the connection went.
    std::string who(PeerId peer) const;

  private:
    DaemonContext& ctx_;
    std::map<PeerId, Entry> peers_;
};

}  // namespace hostosd
