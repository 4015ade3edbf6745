// The daemon: carries the services over the connections of its runtime folder's socket. It owns
// the one event loop, the listener and every connection, completes each handshake and routes each
// later message to the service that owns its type. One thread; services run on it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Connection.h"
#include "EventLoop.h"
#include "Listener.h"
#include "OwnFolder.h"
#include "Service.h"

namespace hostosd {

class Daemon final : public DaemonContext {
  public:
    // Messages read from one connection per wake-up, so that a flooding peer cannot starve others.
    static constexpr int kMessagesPerWakeup = 64;
    // What the daemon shares out among its peers (docs/protocol.md, Limits); each has a setting.
    struct Limits {
        // Unsent reliable messages of one connection, counted with what they hold in memory
        // (HOSTOS_MAX_BACKLOG_BYTES); a connection past it is disconnected.
        std::size_t backlogBytes = 1u << 20;
        // The same over all connections together (HOSTOS_MAX_BACKLOG_TOTAL_BYTES); past it, the
        // connection with the largest backlog is disconnected.
        std::size_t totalBacklogBytes = 64u << 20;
        // Connections of one user at once (HOSTOS_MAX_CONNECTIONS_PER_USER), of those yet to say
        // hello (HOSTOS_MAX_UNGREETED_PER_USER), descriptors held for one user
        // (HOSTOS_MAX_DESCRIPTORS_PER_USER) and descriptors kept for the connections already
        // served (HOSTOS_DESCRIPTOR_RESERVE).
        Listener::Limits accepting;
        // How long a connection may take to say hello (HOSTOS_HELLO_TIMEOUT_MS); then it is closed,
        // so that idle sockets hold nothing for long.
        std::chrono::milliseconds helloTimeout{2000};
    };

    explicit Daemon(std::string runtimeDir);
    ~Daemon() override;

    void addService(std::unique_ptr<Service> service);
    // Creates the runtime directory and the socket. False (and a log line) on failure.
    bool open();
    // Serves until SIGTERM or SIGINT. Returns the exit status.
    int run();

    // DaemonContext
    const std::string& runtimeDir() const override { return dir_; }
    std::optional<std::string> setting(std::string_view name) const override;
    void log(const std::string& line) override;
    const Peer* peer(PeerId id) const override;
    bool send(PeerId id, ipc::Message message, Delivery delivery) override;
    void disconnect(PeerId id, const std::string& reason) override;
    PeerId handOver(ipc::UniqueFd socket, ipc::PeerIdentity process) override;
    bool takeDescriptor(PeerId id, bool& counted) override;
    void giveBackDescriptor(uid_t uid) override;
    void holdReading(PeerId id, bool hold) override;
    TimerId addTimer(std::chrono::nanoseconds delay, std::function<void()> fn) override;
    void cancelTimer(TimerId id) override;
    WatchId watch(int fd, std::function<void()> onReadable) override;
    void unwatch(WatchId id) override;

  private:
    // Serves a connection; startedExtension for one the daemon handed over, which the listener
    // does not count and no hello deadline cuts.
    PeerId accepted(ipc::UniqueFd socket, ipc::PeerIdentity identity, bool startedExtension);
    void onEvents(PeerId id, std::uint32_t events);
    void readFrom(Connection& c);
    void flush(Connection& c);
    // programSeen: whether this wake-up looked at the peer's program already; handle looks when
    // it did not, or when the message's answer rests on the peer's code (restsOnCode).
    void handle(Connection& c, ipc::Message& m, bool& programSeen);
    // Another greeted connection of c's process with a code identity, and its socket; null and -1
    // when there is none. What a process that can no longer be read is known by.
    std::pair<const PeerIdentity*, int> earlierOfProcess(const Connection& c) const;
    // The service that owns a message type outside the core range; null for none.
    Service* serviceOf(std::uint32_t type) const;
    // Whether the answer to a greeted peer's message of this type rests on the peer's code: the
    // message list's word for the core messages, the owning service's for the others.
    bool restsOnCode(std::uint32_t type) const;
    // Hands a greeted peer's message to the service that owns its type.
    void route(Connection& c, ipc::Message& m);
    void updateInterest(Connection& c);
    void closeNow(PeerId id);
    void closePending();

    std::string dir_;
    Limits limits_;
    EventLoop loop_;
    std::size_t totalBacklog_ = 0;
    std::size_t ungreeted_ = 0;  // connections that have not said hello yet
    std::optional<OwnFolder> folder_;
    ipc::UniqueFd lock_;
    std::unique_ptr<Listener> listener_;
    std::vector<std::unique_ptr<Service>> services_;
    std::map<PeerId, std::unique_ptr<Connection>> connections_;
    std::vector<std::pair<PeerId, std::string>> pendingClose_;
    PeerId nextPeer_ = 1;
    std::set<WatchId> watches_;  // the loop's sources that services watch
};

}  // namespace hostosd
