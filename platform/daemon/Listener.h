// The daemon's listening socket and who it lets in: connections of one user up to a limit, those
// yet to say hello up to a smaller one, none past the user's share of descriptors, and none into
// the descriptors kept for the connections already served.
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
        // Connections of one user that have not said hello yet; more are refused, so that idle
        // sockets cannot take the room of the user's programs.
        std::size_t ungreetedPerUser = 64;
        // Descriptors the daemon holds for one user at once: kConnectionDescriptors for each of
        // its connections and one for each surface it sent. 0: a quarter of what the process may
        // open beyond the reserve, so that the other users (and programs) keep the rest.
        std::size_t descriptorsPerUser = 0;
    };
    // What one connection holds: its socket, its pidfd and, from its hello, its executable.
    static constexpr std::size_t kConnectionDescriptors = 3;
    // Connections' worth of a user's budget that its surfaces never take, so that a user whose
    // surfaces fill the rest still connects a few programs.
    static constexpr std::size_t kConnectionsKeptFromSurfaces = 8;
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
    // A connection of uid said hello: it counts no more against the user's ungreeted limit.
    void greeted(uid_t uid);
    // A connection of uid closed (saidHello: whether it had): it counts no more against the
    // user's limits.
    void closed(uid_t uid, bool saidHello);
    std::size_t connections() const { return connections_; }
    // A surface of uid is to be held: true and counted while the user's budget, less the room kept
    // for its connections, has room for it; false (and logged now and then) otherwise.
    bool takeDescriptor(uid_t uid);
    // A surface counted by takeDescriptor is gone.
    void giveBackDescriptor(uid_t uid);
    std::size_t descriptorsPerUser() const { return descriptorsPerUser_; }

  private:
    void accept();
    void pause(const std::string& why);
    // Accepts one waiting connection into the reserve descriptor and closes it at once, so that a
    // client the daemon has no room for gets a clean end instead of a wait.
    void refuseOneWithReserve();
    // Tells a connection it is not served, and why, before it closes (proto::Refused).
    static void refuse(ipc::UniqueFd socket, const std::string& reason);
    std::string noRoomReason() const;
    // Logged once when the user reaches a limit, then every 1,000th refusal.
    void refused(const ipc::PeerIdentity& peer, const std::string& why);
    std::size_t descriptorsOf(uid_t uid) const;
    // The user is below its limits again: its next refusal is logged.
    void endRefusals(uid_t uid);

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
    std::size_t descriptorsPerUser_ = 0;  // the limit in force, from open()
    std::map<uid_t, std::size_t> connectionsOf_;
    std::map<uid_t, std::size_t> ungreetedOf_;
    std::map<uid_t, std::size_t> surfacesOf_;   // descriptors counted by takeDescriptor
    std::map<uid_t, std::uint64_t> refusedOf_;  // refusals since the user was last below its limit
    std::map<uid_t, std::uint64_t> surfacesRefusedOf_;  // since one of its surfaces last went
};

}  // namespace hostosd
