// Who a connection's peer is: the kernel's credentials and pidfd at connect time, and the code it
// ran at its hello, held open for every later check of its code.
#pragma once

#include <sys/types.h>

#include <string>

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
    // The daemon handed this connection to a process it started (Peer::startedExtension).
    void markStartedExtension() { peer_.startedExtension = true; }

    // At the hello: fixes the code identity. The executable is held open from here on when the
    // process lives in the daemon's user namespace and the pidfd shows, after the open, that it is
    // still the process that connected (so the file is its own and not a later process's under the
    // same number); otherwise the peer has no code identity (Peer::executable is -1) and only what
    // /proc shows of its program is remembered.
    //
    // A process that is traced at its hello (by anyone but the daemon) has no code identity: its
    // tracer decides what it runs. A process whose executable cannot be read (a program under the
    // hardened runtime, non-dumpable since its start) is known by `earlier`, another connection of
    // the very same process whose identity was fixed while it could be read (the platform greets
    // the daemon before it makes such a program non-dumpable), when one is given; the identity then
    // lasts while that connection's other end stays open in the process, which exec closes.
    void fixAtHello(const PeerIdentity* earlier = nullptr, int earlierSocket = -1);
    // Yes when the code identity was captured (Peer::executable is valid).
    bool hasCode() const { return static_cast<bool>(executable_); }
    // Why the identity was left out at the hello ("" when it was not, or could not be read).
    const std::string& withoutCode() const { return withoutCode_; }
    // Why a message sent by senderPid may not be taken as the peer's ("" when it may): another
    // process sent it (a child sharing the socket). The kernel's word on every message; costs
    // nothing, so the daemon asks it of each one.
    std::string senderRefusal(pid_t senderPid) const;
    // Why the peer may not be taken as the code fixed at its hello any more ("" when it may): once
    // the identity is fixed, the process runs another program than at its hello. A process that
    // ended can run nothing else (its /proc entry is gone or names another process under the same
    // number): its last messages stand. Reads /proc (a stat of the process's executable), so the
    // daemon asks it once per wake-up of the connection and again right before each message whose
    // answer rests on the code (proto::Identity::Code).
    std::string programRefusal() const;

  private:
    Peer peer_;
    ipc::UniqueFd pidfd_;
    ipc::UniqueFd executable_;
    ProgramSeen program_;
    // The other connection whose identity this one took, for a process whose executable could not
    // be read at the hello: its socket, watched for its other end's closing (an exec or an end).
    ipc::UniqueFd earlierSocket_;
    std::string withoutCode_;
    bool fixed_ = false;
};

}  // namespace hostosd
