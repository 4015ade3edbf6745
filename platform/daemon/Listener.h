// The daemon's listening socket and who it lets in: connections of one user up to a limit, and none
// into the descriptors kept for the connections already served.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "EventLoop.h"
#include "hostos_ipc/Socket.h"

namespace hostosd {

// On the daemon's loop thread. Accepts while there is room and hands each connection, with the
// kernel's word on its peer, to onAccepted. With no descriptor to spare, accepting would fail at
// once and the loop would spin: the socket is then taken out of the loop until resume() (a
// connection closed) or a retry a second later (descriptors may come free without one closing).
class Listener {
  public:
    struct Limits {
        // Connections of one user at once; more are refused.
        std::size_t connectionsPerUser = 512;
        // Descriptors kept free for the connections already served (surfaces, pidfds).
        int descriptorReserve = 64;
    };
    using Accepted = std::function<void(ipc::UniqueFd socket, ipc::PeerIdentity peer)>;
    // `ungreeted` counts the accepted connections that have not said hello yet: each will take one
    // more descriptor then (its executable, held open).
    Listener(EventLoop& loop, std::function<void(const std::string&)> log, Limits limits,
             std::function<std::size_t()> ungreeted, Accepted onAccepted);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Listens at path, each connection passing its senders' credentials. False with why.
    bool open(const std::string& path, std::string& why);
    bool isOpen() const { return static_cast<bool>(listen_); }
    // A descriptor came free: accept again if paused.
    void resume();
    // A connection of uid closed: it counts no more against the user's limit.
    void closed(uid_t uid);
    std::size_t connections() const { return connections_; }

  private:
    void accept();
    void pause(const std::string& why);
    // Accepts one waiting connection into the reserve descriptor and closes it at once, so that a
    // client the daemon has no room for gets a clean end instead of a wait.
    void refuseOneWithReserve();

    EventLoop& loop_;
    std::function<void(const std::string&)> log_;
    Limits limits_;
    std::function<std::size_t()> ungreeted_;
    Accepted onAccepted_;
    ipc::UniqueFd listen_;
    EventLoop::SourceId source_ = 0;
    ipc::UniqueFd reserve_;    // a spare descriptor, given up only to refuse a connection
    int descriptorLimit_ = 0;  // RLIMIT_NOFILE at open()
    bool accepting_ = true;
    bool pauseLogged_ = false;
    EventLoop::TimerId retry_ = 0;
    std::size_t connections_ = 0;
    std::map<uid_t, std::size_t> connectionsOf_;
    std::map<uid_t, std::uint64_t> refusedOf_;  // refusals since the user was last below its limit
};

}  // namespace hostosd
