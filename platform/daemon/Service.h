// How the daemon carries services: the daemon owns the connections and the event loop, and routes
// each message to the service that owns its type range. Everything here runs on the daemon's one
// loop thread; no service method is ever called concurrently with another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hostos_ipc/Message.h"
#include "hostos_ipc/Socket.h"

namespace hostosd {

namespace ipc = hostos::ipc;

// A connection's number: unique for the daemon's life, never reused.
using PeerId = std::uint64_t;

// Who is at the other end of a connection, from the kernel (never from the peer's own word).
struct Peer {
    PeerId id = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // A pidfd for exactly that process, owned by the daemon, valid while the peer is connected; -1
    // when the kernel gave none. Use it to check that the process is still the one that connected
    // (for example around opening /proc/<pid>/exe).
    int pidfd = -1;
    // The executable the process ran when it said hello, held open by the daemon (opened through
    // /proc/<pid>/exe while the pidfd showed the process alive); -1 when it could not be read (a
    // process that hides itself, or one in another user namespace): such a peer has no code
    // identity. Every check of a peer's code is made on this file, never on what the pid runs
    // later: a peer that runs another program since its hello is cut off at the next wake-up of
    // its connection, and before any message whose answer rests on its code (a service's
    // restsOnCode), and a message that another process (a forked child) sends on the connection
    // closes it.
    int executable = -1;
    // The daemon made this connection itself and handed it to a system extension it started (the
    // child inherited its end of the socket pair): the peer is that very process, however many
    // connections of its user wait at the socket, and no other process can have reached it.
    bool startedExtension = false;
};

enum class Delivery {
    Reliable,   // sent in order; a peer whose unsent backlog passes the limit is disconnected
    Droppable,  // dropped when the peer's socket is already backed up (frames to a slow reader)
};

// What a service may ask of the daemon.
class DaemonContext {
  public:
    virtual ~DaemonContext() = default;

    // The runtime directory (HOSTOS_RUNTIME_DIR, else $XDG_RUNTIME_DIR/hostos), mode 0700.
    virtual const std::string& runtimeDir() const = 0;
    // A platform setting (the daemon's HOSTOS_* environment), or none.
    virtual std::optional<std::string> setting(std::string_view name) const = 0;
    // Writes one line to the daemon's log (stderr), prefixed with "hostosd: ". Say what happened to
    // whom; never log secrets.
    virtual void log(const std::string& line) = 0;

    // The connected peer, or null when it is gone (or being closed).
    virtual const Peer* peer(PeerId id) const = 0;
    // Queues a message for a peer; descriptors in message.fds are sent with it and closed here
    // afterwards. True when it was sent or queued, false when dropped (Droppable with a backed-up
    // socket) or when the peer is gone.
    virtual bool send(PeerId id, ipc::Message message, Delivery delivery = Delivery::Reliable) = 0;
    // Closes a peer's connection once the current handler returns; every service then gets
    // onPeerClosed for it.
    virtual void disconnect(PeerId id, const std::string& reason) = 0;
    // Stops reading a peer's messages (hold) or reads them again (release), so that a peer that
    // has as much work under way as it may waits, its requests left in its own socket, rather than
    // making the daemon queue more for it. A held peer that departs is still noticed. Holds do not
    // nest: the last call wins.
    virtual void holdReading(PeerId id, bool hold) = 0;

    // A connection the daemon serves without its having come through the socket: its end of a
    // socket pair whose other end a process it starts inherits, with the kernel's word on that
    // process (pid, uid, gid, pidfd). Served like any other, past the per-user caps and the hello
    // deadline, with Peer::startedExtension set. 0 when the loop cannot watch the socket.
    virtual PeerId handOver(ipc::UniqueFd socket, ipc::PeerIdentity process) = 0;

    // One more descriptor the daemon is to hold for a peer beyond its connection's own (the memory
    // of a surface it sent), counted against its user's budget until giveBackDescriptor(uid). False
    // when the budget has no room for it: the caller refuses what would take it, so the user's
    // excess is refused and not the service. A started extension's descriptors are not counted
    // (`counted` false), so that no user's surfaces leave the camera without its own.
    virtual bool takeDescriptor(PeerId peer, bool& counted) = 0;
    virtual void giveBackDescriptor(uid_t uid) = 0;

    using TimerId = std::uint64_t;
    // Runs fn on the loop after delay (monotonic clock). Ids are never 0.
    virtual TimerId addTimer(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
    virtual void cancelTimer(TimerId id) = 0;

    using WatchId = std::uint64_t;
    // Runs onReadable on the loop whenever fd is readable (level-triggered; a pidfd becomes
    // readable when its process exits), until unwatch. The caller keeps fd open while it is
    // watched.
    virtual WatchId watch(int fd, std::function<void()> onReadable) = 0;
    virtual void unwatch(WatchId id) = 0;
};

// A service of the daemon.
class Service {
  public:
    virtual ~Service() = default;

    virtual std::string_view name() const = 0;
    // The inclusive range of message types this service owns.
    virtual std::uint32_t firstType() const = 0;
    virtual std::uint32_t lastType() const = 0;
    // Whether the answer to a message of this type (in the service's range) rests on the peer's
    // code, as the service's list of messages says (proto::Identity::Code): the daemon then makes
    // sure, right before onMessage, that the peer runs the program of its hello still. For every
    // other message that look is the one the daemon took at the connection's wake-up.
    virtual bool restsOnCode(std::uint32_t type) const = 0;

    // A message of the service's range from a peer that completed the handshake. Return false when
    // it is malformed, refers to what the peer may not name, or comes out of order: the daemon then
    // closes that one connection (and calls onPeerClosed).
    virtual bool onMessage(PeerId peer, ipc::Message& message) = 0;
    // The peer's connection is gone, however it went (clean close, crash, kill, broken socket,
    // closed by the daemon). Called once for every peer that completed the handshake, after its
    // last onMessage; the peer is no longer reachable.
    virtual void onPeerClosed(PeerId peer) = 0;
    // The daemon is stopping (SIGTERM or SIGINT); the loop ends after every service was told.
    virtual void shutdown() {}
};

}  // namespace hostosd
