// The daemon's event loop (epoll): connections, handshake, routing, bounded send queues, timers.
#include "Daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>

#include "hostos_ipc/Protocol.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

namespace {

constexpr std::uint64_t kTagListen = 1ull << 60;
constexpr std::uint64_t kTagSignal = 2ull << 60;
constexpr std::uint64_t kTagPeer = 3ull << 60;
constexpr std::uint64_t kTagWatch = 4ull << 60;
constexpr std::uint64_t kTagMask = 15ull << 60;

std::uint64_t monotonicNS() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

// A positive size setting, or the default when it is absent or not a number in range.
std::size_t sizeSetting(const DaemonContext& context, std::string_view name, std::size_t fallback,
                        std::size_t min, std::size_t max) {
    auto text = context.setting(name);
    if (!text || text->empty()) return fallback;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text->c_str(), &end, 10);
    if (*end != '\0' || v < min || v > max) return fallback;
    return static_cast<std::size_t>(v);
}

// What a queued message costs the daemon's memory: its payload as allocated, plus the rest.
std::size_t queuedCost(const ipc::Message& m) {
    return m.payload.capacity() + Daemon::kQueuedMessageOverhead;
}

// The program a process runs as /proc shows it: readable or not, and which file.
ProgramSeen programOf(pid_t pid) {
    ProgramSeen seen;
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(link.c_str(), &st) == 0) {
        seen.readable = true;
        seen.device = st.st_dev;
        seen.inode = st.st_ino;
    }
    return seen;
}

// Yes when the process lives in the daemon's user namespace: only there do the kernel's word on
// its credentials and /proc's view of its code mean what they say.
bool inOurUserNamespace(pid_t pid) {
    struct stat ours {
    }, theirs{};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/user";
    return ::stat("/proc/self/ns/user", &ours) == 0 && ::stat(link.c_str(), &theirs) == 0 &&
           ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
}

}  // namespace

struct Daemon::Connection {
    Peer peer;
    ipc::UniqueFd socket;
    ipc::UniqueFd pidfd;
    // What the process ran at its hello (see Peer::executable): the file held open, and whether
    // /proc/<pid>/exe could be read then, with its device and inode.
    ipc::UniqueFd executable;
    ProgramSeen program;
    bool greeted = false;
    bool closing = false;
    bool wantWrite = false;
    bool held = false;  // its messages are left unread (holdReading)
    std::deque<ipc::Message> backlog;
    std::size_t backlogBytes = 0;
};

std::string runtimeDirFromEnvironment() {
    if (const char* d = std::getenv("HOSTOS_RUNTIME_DIR"); d != nullptr && *d != '\0') return d;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') {
        return std::string(x) + "/hostos";
    }
    return {};
}

Daemon::Daemon(std::string runtimeDir) : dir_(std::move(runtimeDir)) {
    limits_.backlogBytes =
        sizeSetting(*this, "HOSTOS_MAX_BACKLOG_BYTES", limits_.backlogBytes, 4096, 1u << 30);
    limits_.totalBacklogBytes = sizeSetting(*this, "HOSTOS_MAX_BACKLOG_TOTAL_BYTES",
                                            limits_.totalBacklogBytes, 4096, std::size_t(1) << 34);
    limits_.connectionsPerUser = sizeSetting(*this, "HOSTOS_MAX_CONNECTIONS_PER_USER",
                                             limits_.connectionsPerUser, 1, 1u << 20);
    limits_.descriptorReserve = static_cast<int>(sizeSetting(
        *this, "HOSTOS_DESCRIPTOR_RESERVE", std::size_t(limits_.descriptorReserve), 8, 4096));
}

Daemon::~Daemon() {
    // Services go first: they may still name connections while they shut down.
    services_.clear();
    if (listen_) ::unlink((dir_ + "/" + proto::kSocketName).c_str());
}

void Daemon::addService(std::unique_ptr<Service> service) {
    if (service) services_.push_back(std::move(service));
}

std::optional<std::string> Daemon::setting(std::string_view name) const {
    std::string key(name);
    if (const char* v = std::getenv(key.c_str()); v != nullptr) return std::string(v);
    return std::nullopt;
}

void Daemon::log(const std::string& line) {
    std::string out = "hostosd: " + line + "\n";
    [[maybe_unused]] auto n = ::write(2, out.data(), out.size());
}

bool Daemon::open() {
    if (dir_.empty()) {
        log("no runtime directory: set HOSTOS_RUNTIME_DIR or XDG_RUNTIME_DIR");
        return false;
    }
    std::string why;
    folder_ = OwnFolder::open(dir_, why);
    if (!folder_) {
        log("refusing the runtime directory: " + why);
        return false;
    }
    dir_ = folder_->path();
    lock_ = folder_->lock("hostosd.lock", why);
    if (!lock_) {
        log(why);
        return false;
    }
    std::string path = dir_ + "/" + proto::kSocketName;
    listen_ = ipc::listenAt(path);
    if (!listen_) {
        log("cannot listen at " + path + ": " + std::strerror(errno));
        return false;
    }
    // Every message then carries its sender's pid, so that a message from a process other than the
    // one that connected (a child sharing the socket) is seen. Connections inherit it.
    const int on = 1;
    if (::setsockopt(listen_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        log(std::string("cannot ask for senders' credentials: ") + std::strerror(errno));
        return false;
    }
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    reserve_.reset(hostos::aboveStandardStreams(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    rlimit rl{};
    descriptorLimit_ = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < RLIM_INFINITY &&
                               rl.rlim_cur < (1u << 30)
                           ? static_cast<int>(rl.rlim_cur)
                           : (1 << 30);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    signals_.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTagListen;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_.get(), &ev);
    ev.data.u64 = kTagSignal;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &ev);
    log("serving " + path);
    return true;
}

int Daemon::run() {
    epoll_event events[64];
    while (!stopping_) {
        int n = ::epoll_wait(epoll_.get(), events, 64, timeoutMs());
        if (n < 0 && errno != EINTR) {
            log(std::string("epoll_wait failed: ") + std::strerror(errno));
            return 1;
        }
        for (int i = 0; i < n && !stopping_; ++i) {
            std::uint64_t tag = events[i].data.u64 & kTagMask;
            std::uint64_t id = events[i].data.u64 & ~kTagMask;
            if (tag == kTagListen) {
                accept();
            } else if (tag == kTagSignal) {
                signalfd_siginfo si;
                while (::read(signals_.get(), &si, sizeof si) == sizeof si) {
                    log("stopping on signal " + std::to_string(si.ssi_signo));
                    stopping_ = true;
                }
            } else if (tag == kTagPeer) {
                auto it = connections_.find(id);
                if (it == connections_.end()) continue;
                Connection& c = *it->second;
                if ((events[i].events & EPOLLOUT) != 0) flush(c);
                if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !c.closing) {
                    readFrom(c);
                }
            } else if (tag == kTagWatch) {
                auto it = watches_.find(id);
                if (it != watches_.end()) {
                    auto fn = it->second.fn;  // the handler may unwatch itself
                    fn();
                }
            }
            closePending();
        }
        runTimers();
        closePending();
    }
    for (auto& s : services_) s->shutdown();
    std::vector<PeerId> ids;
    for (auto& [id, c] : connections_) ids.push_back(id);
    for (PeerId id : ids) closeNow(id);
    return 0;
}

void Daemon::accept() {
    while (accepting_) {
        ipc::UniqueFd fd = ipc::acceptFrom(listen_.get());
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                refuseOneWithReserve();
                pauseAccepting(std::string("cannot accept: ") + std::strerror(errno));
            }
            return;
        }
        // Descriptors are handed out lowest first: one this high means that the ones below are
        // taken, and what is left is kept for the connections already served. A connection yet to
        // say hello will take one more then (its executable, held open).
        if (fd.get() + static_cast<int>(ungreeted_) >=
            descriptorLimit_ - limits_.descriptorReserve) {
            fd.reset();
            pauseAccepting("descriptors nearly exhausted (" + std::to_string(descriptorLimit_) +
                           " allowed, " + std::to_string(limits_.descriptorReserve) +
                           " kept for connections already served)");
            return;
        }
        auto identity = ipc::peerIdentity(fd.get());
        if (!identity) {
            log("refused a connection without peer credentials");
            continue;
        }
        std::size_t& count = connectionsOf_[identity->uid];
        if (count >= limits_.connectionsPerUser) {
            // Logged once when the user reaches the limit, then every 1,000th refusal.
            std::uint64_t refused = refusedOf_[identity->uid]++;
            if (refused % 1000 == 0) {
                log("refused a connection of pid " + std::to_string(identity->pid) + " (uid " +
                    std::to_string(identity->uid) + "): " + std::to_string(count) +
                    " connections, the limit of one user (" + std::to_string(refused + 1) +
                    " refused)");
            }
            continue;
        }
        ++count;
        pauseLogged_ = false;
        auto c = std::make_unique<Connection>();
        c->peer.id = nextPeer_++;
        c->peer.pid = identity->pid;
        c->peer.uid = identity->uid;
        c->peer.gid = identity->gid;
        c->pidfd = std::move(identity->pidfd);
        c->peer.pidfd = c->pidfd.get();
        c->socket = std::move(fd);
        const int on = 1;
        ::setsockopt(c->socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTagPeer | c->peer.id;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->socket.get(), &ev);
        connections_.emplace(c->peer.id, std::move(c));
        ++ungreeted_;
    }
}

void Daemon::refuseOneWithReserve() {
    if (!reserve_) return;
    reserve_.reset();
    ipc::UniqueFd refused = ipc::acceptFrom(listen_.get());
    refused.reset();
    reserve_.reset(hostos::aboveStandardStreams(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
}

void Daemon::pauseAccepting(const std::string& why) {
    if (!accepting_) return;
    accepting_ = false;
    epoll_event ev{};
    ev.events = 0;
    ev.data.u64 = kTagListen;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev);
    // Said once until a connection is accepted again, however often the daemon looks.
    if (!pauseLogged_) {
        log("not accepting connections for now: " + why + "; " +
            std::to_string(connections_.size()) + " connection(s) served");
        pauseLogged_ = true;
    }
    // Descriptors may come free without a connection closing (surfaces released): look again.
    acceptRetry_ = addTimer(std::chrono::seconds(1), [this] {
        acceptRetry_ = 0;
        resumeAccepting();
    });
}

void Daemon::resumeAccepting() {
    if (accepting_ || !listen_ || stopping_) return;
    if (acceptRetry_ != 0) {
        cancelTimer(acceptRetry_);
        acceptRetry_ = 0;
    }
    accepting_ = true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTagListen;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev);
    accept();
}

void Daemon::holdReading(PeerId id, bool hold) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second->closing || it->second->held == hold) return;
    it->second->held = hold;
    updateInterest(*it->second);
}

void Daemon::readFrom(Connection& c) {
    if (c.held) {
        // Only a hang-up or an error wakes a held connection: a peer that is gone needs no
        // answers, and whatever it left unread in its socket goes with it.
        disconnect(c.peer.id, "departed");
        return;
    }
    for (int i = 0; i < kMessagesPerWakeup && !c.closing && !c.held; ++i) {
        ipc::Message m;
        switch (ipc::receiveMessage(c.socket.get(), m, true)) {
            case ipc::IoResult::Ok:
                handle(c, m);
                break;
            case ipc::IoResult::WouldBlock:
                return;
            case ipc::IoResult::Closed:
                disconnect(c.peer.id, "departed");
                return;
            case ipc::IoResult::Malformed:
                disconnect(c.peer.id, "malformed framing (header, size or descriptors)");
                return;
        }
    }
}

void Daemon::greet(Connection& c) {
    c.greeted = true;
    --ungreeted_;
    // The code identity is fixed now: the executable is held open from here on, and only when the
    // pidfd shows after the open that the process that connected still lives (so the file is its
    // own and not a later process's under the same number).
    if (c.pidfd && inOurUserNamespace(c.peer.pid)) {
        const std::string link = "/proc/" + std::to_string(c.peer.pid) + "/exe";
        ipc::UniqueFd exe(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (exe && ::fstat(exe.get(), &st) == 0 && ipc::pidfdAlive(c.pidfd.get())) {
            c.executable = std::move(exe);
            c.program = ProgramSeen{true, st.st_dev, st.st_ino};
        }
    }
    if (!c.executable) c.program = programOf(c.peer.pid);
    c.peer.executable = c.executable ? c.executable.get() : -1;
}

bool Daemon::fromThePeer(Connection& c, const ipc::Message& m) {
    if (m.senderPid != c.peer.pid) {
        disconnect(c.peer.id, "a message sent by pid " + std::to_string(m.senderPid) +
                                  ", not by the process that connected");
        return false;
    }
    if (!c.greeted || !c.pidfd) return true;
    // A process that ended can run nothing else (its /proc entry is gone, or names another process
    // under the same number): its last messages stand.
    if (programOf(c.peer.pid) != c.program && ipc::pidfdAlive(c.pidfd.get())) {
        disconnect(c.peer.id, "runs another program than at its handshake");
        return false;
    }
    return true;
}

void Daemon::handle(Connection& c, ipc::Message& m) {
    if (!fromThePeer(c, m)) return;
    if (!c.greeted) {
        auto hello = proto::decode<proto::Hello>(m);
        if (!hello) {
            disconnect(c.peer.id, "message " + hex(m.type) + " before the handshake");
            return;
        }
        if (hello->version != proto::kVersion) {
            disconnect(c.peer.id, "unsupported protocol version " + std::to_string(hello->version));
            return;
        }
        greet(c);
        send(c.peer.id, proto::encode(proto::HelloReply{}), Delivery::Reliable);
        return;
    }
    if (proto::kCoreRange.contains(m.type)) {
        if (auto ping = proto::decode<proto::Ping>(m)) {
            send(c.peer.id, proto::encode(proto::Pong{ping->request}), Delivery::Reliable);
            return;
        }
        disconnect(c.peer.id, "invalid core message " + hex(m.type));
        return;
    }
    for (auto& s : services_) {
        if (m.type >= s->firstType() && m.type <= s->lastType()) {
            bool valid = false;
            // A service that fails on a message fails that message: the peer is closed and every
            // other client goes on being served.
            try {
                valid = s->onMessage(c.peer.id, m);
            } catch (const std::exception& e) {
                disconnect(c.peer.id, "the " + std::string(s->name()) +
                                          " service failed on message " + hex(m.type) + ": " +
                                          e.what());
                return;
            } catch (...) {
                disconnect(c.peer.id, "the " + std::string(s->name()) +
                                          " service failed on message " + hex(m.type));
                return;
            }
            if (!valid) {
                disconnect(c.peer.id,
                           "invalid " + std::string(s->name()) + " message " + hex(m.type));
            }
            return;
        }
    }
    disconnect(c.peer.id, "unknown message type " + hex(m.type));
}

const Peer* Daemon::peer(PeerId id) const {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second->closing) return nullptr;
    return &it->second->peer;
}

bool Daemon::send(PeerId id, ipc::Message message, Delivery delivery) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second->closing) return false;
    Connection& c = *it->second;
    if (c.backlog.empty()) {
        switch (ipc::sendMessage(c.socket.get(), message, true)) {
            case ipc::IoResult::Ok:
                return true;
            case ipc::IoResult::WouldBlock:
                break;
            case ipc::IoResult::Closed:
                disconnect(id, "broken socket");
                return false;
            case ipc::IoResult::Malformed:
                log("dropped an oversized message " + hex(message.type) + " to pid " +
                    std::to_string(c.peer.pid));
                return false;
        }
    }
    if (delivery == Delivery::Droppable) return false;
    const std::size_t cost = queuedCost(message);
    c.backlogBytes += cost;
    totalBacklog_ += cost;
    c.backlog.push_back(std::move(message));
    if (c.backlogBytes > limits_.backlogBytes) {
        disconnect(id, "not reading its messages (backlog full: " + std::to_string(c.backlogBytes) +
                           " bytes)");
        return false;
    }
    if (totalBacklog_ > limits_.totalBacklogBytes) {
        // The one holding most is cut off; everyone else keeps what they have queued.
        Connection* largest = &c;
        for (auto& [other, oc] : connections_) {
            if (!oc->closing && oc->backlogBytes > largest->backlogBytes) largest = oc.get();
        }
        disconnect(largest->peer.id, "not reading its messages (the largest backlog, " +
                                         std::to_string(largest->backlogBytes) +
                                         " bytes, when all together passed " +
                                         std::to_string(limits_.totalBacklogBytes) + ")");
        if (largest == &c) return false;
    }
    if (!c.wantWrite) {
        c.wantWrite = true;
        updateInterest(c);
    }
    return true;
}

void Daemon::flush(Connection& c) {
    if (c.closing) return;
    while (!c.backlog.empty()) {
        ipc::Message& m = c.backlog.front();
        auto r = ipc::sendMessage(c.socket.get(), m, true);
        if (r == ipc::IoResult::WouldBlock) return;
        if (r == ipc::IoResult::Closed) {
            disconnect(c.peer.id, "broken socket");
            return;
        }
        const std::size_t cost = queuedCost(m);
        c.backlogBytes -= cost;
        totalBacklog_ -= cost;
        c.backlog.pop_front();
    }
    c.wantWrite = false;
    updateInterest(c);
}

void Daemon::updateInterest(Connection& c) {
    epoll_event ev{};
    ev.events =
        (c.held ? 0u : std::uint32_t(EPOLLIN)) | (c.wantWrite ? std::uint32_t(EPOLLOUT) : 0u);
    ev.data.u64 = kTagPeer | c.peer.id;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.socket.get(), &ev);
}

void Daemon::disconnect(PeerId id, const std::string& reason) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second->closing) return;
    Connection& c = *it->second;
    c.closing = true;
    // Its backlog no longer counts: nothing more is sent to it.
    totalBacklog_ -= c.backlogBytes;
    c.backlogBytes = 0;
    pendingClose_.emplace_back(id, reason);
}

void Daemon::closePending() {
    while (!pendingClose_.empty()) {
        auto [id, reason] = pendingClose_.front();
        pendingClose_.erase(pendingClose_.begin());
        auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        if (it->second->greeted || reason != "departed") {
            log("pid " + std::to_string(it->second->peer.pid) + " (connection " +
                std::to_string(id) + ") closed: " + reason);
        }
        closeNow(id);
    }
}

void Daemon::closeNow(PeerId id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    std::unique_ptr<Connection> c = std::move(it->second);
    connections_.erase(it);
    if (!c->closing) {
        totalBacklog_ -= c->backlogBytes;
        c->backlogBytes = 0;
    }
    c->closing = true;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->socket.get(), nullptr);
    if (c->greeted) {
        for (auto& s : services_) s->onPeerClosed(id);
    } else {
        --ungreeted_;
    }
    const bool heldMuch = c->backlog.size() > 64;
    const uid_t uid = c->peer.uid;
    c.reset();
    if (auto n = connectionsOf_.find(uid); n != connectionsOf_.end() && --n->second == 0) {
        connectionsOf_.erase(n);
    }
    if (connectionsOf_.count(uid) == 0 || connectionsOf_[uid] < limits_.connectionsPerUser) {
        refusedOf_.erase(uid);
    }
    // A backlog of many small messages leaves the heap in pieces; give them back to the system.
    if (heldMuch) ::malloc_trim(0);
    // A descriptor came free: room for a connection that waits.
    resumeAccepting();
}

DaemonContext::TimerId Daemon::addTimer(std::chrono::nanoseconds delay, std::function<void()> fn) {
    TimerId id = nextTimer_++;
    timers_.emplace(id,
                    Timer{monotonicNS() + std::uint64_t(std::max<std::int64_t>(0, delay.count())),
                          std::move(fn)});
    return id;
}

void Daemon::cancelTimer(TimerId id) {
    timers_.erase(id);
}

void Daemon::runTimers() {
    std::uint64_t now = monotonicNS();
    std::vector<TimerId> due;
    for (auto& [id, t] : timers_) {
        if (t.due <= now) due.push_back(id);
    }
    for (TimerId id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;
        auto fn = std::move(it->second.fn);
        timers_.erase(it);
        fn();
    }
}

int Daemon::timeoutMs() const {
    if (timers_.empty()) return -1;
    std::uint64_t earliest = ~0ull;
    for (auto& [id, t] : timers_) earliest = std::min(earliest, t.due);
    std::uint64_t now = monotonicNS();
    if (earliest <= now) return 0;
    return int(std::min<std::uint64_t>((earliest - now + 999'999) / 1'000'000, 60'000));
}

DaemonContext::WatchId Daemon::watch(int fd, std::function<void()> onReadable) {
    WatchId id = nextWatch_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTagWatch | id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watches_.emplace(id, Watch{fd, std::move(onReadable)});
    return id;
}

void Daemon::unwatch(WatchId id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    watches_.erase(it);
}

}  // namespace hostosd
