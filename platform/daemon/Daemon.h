// The daemon's event loop: the listening socket, every connection with its kernel identity, the
// handshake, message routing to services, bounded send queues, timers and descriptor watches.
// One thread; services run on it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OwnFolder.h"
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
        // Connections of one user at once (HOSTOS_MAX_CONNECTIONS_PER_USER); more are refused.
        std::size_t connectionsPerUser = 512;
        // Descriptors kept free for the connections already served (surfaces, pidfds): no new
        // connection is accepted into them (HOSTOS_DESCRIPTOR_RESERVE).
        int descriptorReserve = 64;
    };
    // The cost counted for one queued message beyond its payload (the message, its queue slot and
    // the allocator's share), so that a backlog of empty messages is bounded too.
    static constexpr std::size_t kQueuedMessageOverhead = 128;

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
    void holdReading(PeerId id, bool hold) override;
    TimerId addTimer(std::chrono::nanoseconds delay, std::function<void()> fn) override;
    void cancelTimer(TimerId id) override;
    WatchId watch(int fd, std::function<void()> onReadable) override;
    void unwatch(WatchId id) override;

  private:
    struct Connection;
    void accept();
    // Takes the listening socket out of the loop until a connection closes or a retry timer fires:
    // with no descriptor to spare, accepting would fail at once and the loop would spin.
    void pauseAccepting(const std::string& why);
    void resumeAccepting();
    // Accepts one waiting connection into the reserve descriptor and closes it at once, so that a
    // client the daemon has no room for gets a clean end instead of a wait.
    void refuseOneWithReserve();
    void readFrom(Connection& c);
    void flush(Connection& c);
    void handle(Connection& c, ipc::Message& m);
    void greet(Connection& c);
    // Whether the message may be taken as the peer's: sent by the process that connected, which
    // still runs the program it ran at its hello. Disconnects it otherwise.
    bool fromThePeer(Connection& c, const ipc::Message& m);
    void updateInterest(Connection& c);
    void closeNow(PeerId id);
    void closePending();
    void runTimers();
    int timeoutMs() const;

    std::string dir_;
    Limits limits_;
    std::size_t totalBacklog_ = 0;
    std::map<uid_t, std::size_t> connectionsOf_;
    std::map<uid_t, std::uint64_t> refusedOf_;  // refusals since the user was last below its limit
    int descriptorLimit_ = 0;                   // RLIMIT_NOFILE at open()
    bool accepting_ = true;
    std::size_t ungreeted_ = 0;  // connections that have not said hello yet
    bool pauseLogged_ = false;
    TimerId acceptRetry_ = 0;
    ipc::UniqueFd reserve_;  // a spare descriptor, given up only to refuse a connection
    std::optional<OwnFolder> folder_;
    ipc::UniqueFd lock_;
    ipc::UniqueFd listen_;
    ipc::UniqueFd epoll_;
    ipc::UniqueFd signals_;
    std::vector<std::unique_ptr<Service>> services_;
    std::map<PeerId, std::unique_ptr<Connection>> connections_;
    std::vector<std::pair<PeerId, std::string>> pendingClose_;
    PeerId nextPeer_ = 1;
    struct Timer {
        std::uint64_t due;
        std::function<void()> fn;
    };
    std::map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;
    struct Watch {
        int fd;
        std::function<void()> fn;
    };
    std::map<WatchId, Watch> watches_;
    WatchId nextWatch_ = 1;
    bool stopping_ = false;
};

// The runtime directory from the environment: HOSTOS_RUNTIME_DIR, else $XDG_RUNTIME_DIR/hostos;
// empty when neither is set.
std::string runtimeDirFromEnvironment();

}  // namespace hostosd
