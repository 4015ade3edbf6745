// Who a connection's peer is: the kernel's credentials and pidfd at connect time, and the code it
// ran at its hello, held open for every later check of its code.
#pragma once

#include <sys/types.h>

#include "Service.h"
#include "hostos_ipc/Socket.h"

namespace hostosd {

// What /proc shows of the program a process runs.
struct ProgramSeen {
    bool readable = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const ProgramSeen&) const = default;
};

// The program a process runs as /proc shows it: readable or not, and which file.
ProgramSeen programOf(pid_t pid);

// One per connection, on the daemon's loop thread. Never takes the peer's own word: the pid, uid
// and gid are the kernel's, and the code is what /proc/<pid>/exe opened to while the pidfd showed
// the process that connected alive.
class PeerIdentity {
  public:
    PeerIdentity(PeerId id, ipc::PeerIdentity kernel);

    // What services see; its descriptors stay valid while this object lives.
    const Peer& peer() const { return peer_; }

    // At the hello: fixes the code identity. The executable is held open from here on when the
    // process lives in the daemon's user namespace and the pidfd shows, after the open, that it is
    // still the process that connected (so the file is its own and not a later process's under the
    // same number); otherwise the peer has no code identity (Peer::executable is -1) and only what
    // /proc shows of its program is remembered.
    void fixAtHello();
    // Why a message sent by senderPid may not be taken as the peer's ("" when it may): another
    // process sent it (a child sharing the socket), or, once the identity is fixed, the process
    // runs another program than at its hello. A process that ended can run nothing else (its
    // /proc entry is gone or names another process under the same number): its last messages
    // stand.
    std::string refusal(pid_t senderPid) const;

  private:
    Peer peer_;
    ipc::UniqueFd pidfd_;
    ipc::UniqueFd executable_;
    ProgramSeen program_;
    bool fixed_ = false;
};

}  // namespace hostosd
