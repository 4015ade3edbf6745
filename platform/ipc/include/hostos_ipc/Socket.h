// Unix-domain SOCK_SEQPACKET sockets carrying framed messages, and the kernel's word on who is at
// the other end of one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "hostos_ipc/Message.h"
#include "hostos_ipc/UniqueFd.h"

namespace hostos::ipc {

enum class IoResult {
    Ok,
    WouldBlock,  // non-blocking call found the socket full (send) or empty (receive)
    Closed,      // the peer closed its end (or the socket broke)
    Malformed,   // a datagram broke the framing rules: header, length, size or descriptor limits
};

// A listening socket bound at path (an old socket file there is replaced). Close-on-exec,
// non-blocking. Invalid on failure, with errno set.
UniqueFd listenAt(const std::string& path);
// A connected, blocking, close-on-exec socket. Invalid on failure, with errno set.
UniqueFd connectTo(const std::string& path);
// Accepts one connection from a listening socket: non-blocking, close-on-exec. Invalid when none.
UniqueFd acceptFrom(int listenFd);

// Sends one message as one datagram. With nonBlocking, a full socket gives WouldBlock and nothing
// is sent. A message beyond the limits is refused as Malformed without sending. Never raises
// SIGPIPE.
IoResult sendMessage(int fd, const Message& message, bool nonBlocking);
// Receives one datagram into out (its previous content replaced). Any descriptors that came with a
// malformed datagram are closed.
IoResult receiveMessage(int fd, Message& out, bool nonBlocking);

// Who is connected at the other end, from the kernel: credentials at connect time and a pidfd for
// that very process (SO_PEERPIDFD where the kernel has it; else pidfd_open of the pid, checked
// against the credentials again afterwards).
struct PeerIdentity {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    UniqueFd pidfd;  // invalid when the kernel gives none
};
std::optional<PeerIdentity> peerIdentity(int socketFd);

// Yes while the process behind a pidfd has not exited.
bool pidfdAlive(int pidfd);

}  // namespace hostos::ipc
