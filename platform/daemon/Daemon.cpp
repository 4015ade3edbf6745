// The daemon: settings, the handshake, routing to services, bounded send queues, closing.
#include "Daemon.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "hostos/cmio.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

namespace {

// A positive size setting, or the default when it is absent or not a number in range.
std::size_t sizeSetting(const DaemonContext& context, std::string_view name, std::size_t fallback,
                        std::size_t min, std::size_t max) {
    // An empty setting counts as absent, and the number must fill the whole text: with a minimum
    // of 4096, "4096k" stops at the k and "100" is too small, so both give the default. A number
    // too large for strtoull comes back as its maximum, which is above the limits passed here, and
    // gives the default too.
    auto text = context.setting(name);
    if (!text || text->empty()) return fallback;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text->c_str(), &end, 10);
    if (*end != '\0' || v < min || v > max) return fallback;
    return static_cast<std::size_t>(v);
}

// Pads to at least four digits for the log: 0x12 reads 0x0012. The longest result, eight digits
// with the prefix, is ten characters and fits the buffer.
std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
}

}  // namespace

Daemon::Daemon(std::string runtimeDir)
    : dir_(std::move(runtimeDir)), loop_([this](const std::string& line) { log(line); }) {
    // Each limit's own default is passed as the fallback, so a bad setting leaves it unchanged.
    // This must be done before open(), which hands limits_.accepting to the listener.
    limits_.backlogBytes =
        sizeSetting(*this, "HOSTOS_MAX_BACKLOG_BYTES", limits_.backlogBytes, 4096, 1u << 30);
    limits_.totalBacklogBytes = sizeSetting(*this, "HOSTOS_MAX_BACKLOG_TOTAL_BYTES",
                                            limits_.totalBacklogBytes, 4096, std::size_t(1) << 34);
    Listener::Limits& accepting = limits_.accepting;
    accepting.connectionsPerUser = sizeSetting(*this, "HOSTOS_MAX_CONNECTIONS_PER_USER",
                                               accepting.connectionsPerUser, 1, 1u << 20);
    accepting.descriptorReserve = static_cast<int>(sizeSetting(
        *this, "HOSTOS_DESCRIPTOR_RESERVE", std::size_t(accepting.descriptorReserve), 8, 4096));
    accepting.ungreetedPerUser = sizeSetting(*this, "HOSTOS_MAX_UNGREETED_PER_USER",
                                             accepting.ungreetedPerUser, 1, 1u << 20);
    accepting.descriptorsPerUser = sizeSetting(*this, "HOSTOS_MAX_DESCRIPTORS_PER_USER",
                                               accepting.descriptorsPerUser, 16, 1u << 30);
    limits_.helloTimeout = std::chrono::milliseconds(sizeSetting(
        *this, "HOSTOS_HELLO_TIMEOUT_MS", std::size_t(limits_.helloTimeout.count()), 10, 600'000));
}

Daemon::~Daemon() {
    // Services go first: they may still name connections while they shut down.
    services_.clear();
    // Only a daemon whose listener opened removes the socket file; one that failed to get the lock
    // must not unlink the socket of the daemon that holds it. lock_ is a member, so it is still
    // held during the unlink.
    const bool listened = listener_ && listener_->isOpen();
    listener_.reset();
    if (listened) ::unlink((dir_ + "/" + proto::kSocketName).c_str());
}

void Daemon::addService(std::unique_ptr<Service> service) {
    if (service) services_.push_back(std::move(service));
}

std::optional<std::string> Daemon::setting(std::string_view name) const {
    // The copy gives getenv a terminated string, which a string_view does not promise. A variable
    // set to nothing is returned as an empty string, not as nullopt.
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
    // From here on the folder's own path replaces the one given, and the socket's path here and in
    // the destructor is built from it.
    dir_ = folder_->path();
    // The lock comes before the listener, so that a second daemon on the same folder stops here
    // and leaves the first one's socket alone. It is held for as long as lock_ lives.
    lock_ = folder_->lock("hostosd.lock", why);
    if (!lock_) {
        log(why);
        return false;
    }
    if (!loop_.open()) {
        log("cannot make the event loop");
        return false;
    }
    // The listener asks for the count of ungreeted connections through a callback, since that
    // number changes with each accept, hello and close. Sockets it accepts are served as ordinary
    // peers, not as started extensions.
    listener_ = std::make_unique<Listener>(
        loop_, [this](const std::string& line) { log(line); }, limits_.accepting,
        [this] { return ungreeted_; },
        [this](ipc::UniqueFd socket, ipc::PeerIdentity identity) {
            accepted(std::move(socket), std::move(identity), false);
        });
    const std::string path = dir_ + "/" + proto::kSocketName;
    if (!listener_->open(path, why)) {
        log(why);
        return false;
    }
    log("serving " + path);
    return true;
}

int Daemon::run() {
    if (!loop_.run([this] { closePending(); })) return 1;
    // Services shut down while the connections still exist, so they can still send to their peers.
    for (auto& s : services_) s->shutdown();
    // The ids are collected first because closeNow erases from the map, which would break a loop
    // running over it.
    std::vector<PeerId> ids;
    for (auto& [id, c] : connections_) ids.push_back(id);
    for (PeerId id : ids) closeNow(id);
    return 0;
}

PeerId Daemon::accepted(ipc::UniqueFd socket, ipc::PeerIdentity identity, bool startedExtension) {
    // Ids start at 1 and are not reused, so 0 can mean failure, and a late event or timer for a
    // closed connection finds nothing in the map instead of a newer peer.
    const PeerId id = nextPeer_++;
    auto c = std::make_unique<Connection>(id, std::move(socket), std::move(identity));
    c->source =
        loop_.add(c->socket(), EPOLLIN, [this, id](std::uint32_t events) { onEvents(id, events); });
    if (c->source == 0) {
        // The listener has already counted a connection it accepted, so that count is given back
        // here. A handed-over one was never counted.
        if (!startedExtension) listener_->closed(c->peer().uid, false);
        return 0;
    }
    if (startedExtension) {
        c->identity.markStartedExtension();
    } else {
        // The timer holds the id, not the connection, which may be gone when it fires. Its own id
        // is cleared first, so that a later close does not cancel a timer that already ran.
        c->helloTimer = loop_.addTimer(limits_.helloTimeout, [this, id] {
            auto it = connections_.find(id);
            if (it == connections_.end()) return;
            it->second->helloTimer = 0;
            if (!it->second->greeted) {
                disconnect(
                    id, "no hello within " + std::to_string(limits_.helloTimeout.count()) + " ms");
            }
        });
    }
    connections_.emplace(id, std::move(c));
    // Handed-over connections are included in this count until their hello, although the listener
    // does not count them for their user.
    ++ungreeted_;
    return id;
}

PeerId Daemon::handOver(ipc::UniqueFd socket, ipc::PeerIdentity process) {
    // Each message then carries its sender's pid, as on the connections accepted at the socket.
    const int on = 1;
    if (!socket || ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return 0;
    }
    return accepted(std::move(socket), std::move(process), true);
}

bool Daemon::takeDescriptor(PeerId id, bool& counted) {
    counted = false;
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    const Peer& p = it->second->peer();
    // A started extension is not charged for descriptors, so the call succeeds with counted left
    // false. Only when counted is true has the listener charged the user, and only then is there
    // something to give back.
    if (p.startedExtension) return true;
    if (!listener_->takeDescriptor(p.uid)) return false;
    counted = true;
    return true;
}

void Daemon::giveBackDescriptor(uid_t uid) {
    // Takes the user rather than the peer, so a descriptor can be given back after its connection
    // is gone.
    listener_->giveBackDescriptor(uid);
}

void Daemon::onEvents(PeerId id, std::uint32_t events) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    // Writing goes first, and a broken socket found there marks the connection as closing, which
    // skips the read. The reference stays valid because disconnect only marks; the connection is
    // destroyed later.
    if ((events & EPOLLOUT) != 0) flush(c);
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !c.closing) readFrom(c);
}

void Daemon::holdReading(PeerId id, bool hold) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second->closing || it->second->held == hold) return;
    // While held, unread messages stay in the socket, so a sender that goes on writing fills it
    // and has to wait.
    it->second->held = hold;
    updateInterest(*it->second);
}

void Daemon::readFrom(Connection& c) {
    if (c.held) {
        // Only a hang-up or an error wakes a held connection: a peer that is gone needs no
        // answers, and whatever it left unread in its socket goes with it.
        disconnect(c.peer().id, "departed");
        return;
    }
    // The peer's program is looked at before the first message of the wake-up, and again before
    // each later one whose answer rests on it.
    bool programSeen = false;
    // closing and held are checked again before each message, because handling the previous one
    // may have disconnected the peer or put it on hold.
    for (int i = 0; i < kMessagesPerWakeup && !c.closing && !c.held; ++i) {
        ipc::Message m;
        switch (ipc::receiveMessage(c.socket(), m, true)) {
            case ipc::IoResult::Ok:
                handle(c, m, programSeen);
                break;
            case ipc::IoResult::WouldBlock:
                return;
            case ipc::IoResult::Closed:
                disconnect(c.peer().id, "departed");
                return;
            case ipc::IoResult::Malformed:
                disconnect(c.peer().id, "malformed framing (header, size or descriptors)");
                return;
        }
    }
}

void Daemon::handle(Connection& c, ipc::Message& m, bool& programSeen) {
    // The sender is checked for every message, the program only when needed. If a wake-up brings
    // two messages from a greeted peer and only the second rests on its code, the program is
    // looked at for both; if neither does, only for the first.
    std::string refusal = c.identity.senderRefusal(m.senderPid);
    if (refusal.empty() && (!programSeen || (c.greeted && restsOnCode(m.type)))) {
        refusal = c.identity.programRefusal();
        programSeen = true;
    }
    if (!refusal.empty()) {
        disconnect(c.peer().id, refusal);
        return;
    }
    if (!c.greeted) {
        // Anything but a valid Hello as the first message closes the connection, so no service
        // sees an ungreeted peer's messages.
        auto hello = proto::decode<proto::Hello>(m);
        if (!hello) {
            disconnect(c.peer().id, "message " + hex(m.type) + " before the handshake");
            return;
        }
        if (hello->version != proto::kVersion) {
            disconnect(c.peer().id,
                       "unsupported protocol version " + std::to_string(hello->version));
            return;
        }
        c.greeted = true;
        --ungreeted_;
        if (c.helloTimer != 0) {
            loop_.cancelTimer(c.helloTimer);
            c.helloTimer = 0;
        }
        if (!c.peer().startedExtension) listener_->greeted(c.peer().uid);
        // The connection is already marked greeted here, so the search has to leave it out by its
        // address.
        const auto [earlier, earlierSocket] = earlierOfProcess(c);
        c.identity.fixAtHello(earlier, earlierSocket);
        // What was looked at before the hello had nothing to compare with: the next message of
        // this wake-up is checked against the program just fixed.
        programSeen = false;
        if (!c.identity.withoutCode().empty()) {
            log("pid " + std::to_string(c.peer().pid) + " (connection " +
                std::to_string(c.peer().id) +
                ") has no code identity: " + c.identity.withoutCode());
        }
        send(c.peer().id, proto::encode(proto::HelloReply{}), Delivery::Reliable);
        return;
    }
    route(c, m);
}

std::pair<const PeerIdentity*, int> Daemon::earlierOfProcess(const Connection& c) const {
    for (const auto& [id, other] : connections_) {
        // Closing connections and those without a code identity are passed over: neither can vouch
        // for the process. The first match in id order, the oldest connection, is taken.
        if (other.get() == &c || !other->greeted || other->closing || !other->identity.hasCode() ||
            other->peer().pid != c.peer().pid) {
            continue;
        }
        return {&other->identity, other->socket()};
    }
    return {nullptr, -1};
}

// ---- Routing: which part of the daemon a message's type belongs to ---------------------------
// The one place that maps a greeted peer's message type to its handler: the core messages here,
// every other range to the service that owns it.
Service* Daemon::serviceOf(std::uint32_t type) const {
    // Both ends of a range belong to the service. If two ranges overlapped, the service added
    // first would get the message.
    for (const auto& s : services_) {
        if (type >= s->firstType() && type <= s->lastType()) return s.get();
    }
    return nullptr;
}

bool Daemon::restsOnCode(std::uint32_t type) const {
    if (proto::kCoreRange.contains(type)) return proto::restsOnCode(type);
    // An unknown type answers false here, and route then disconnects the peer for it.
    const Service* s = serviceOf(type);
    return s != nullptr && s->restsOnCode(type);
}

void Daemon::route(Connection& c, ipc::Message& m) {
    if (proto::kCoreRange.contains(m.type)) {
        // Ping is the only core message taken after the handshake; a second Hello ends up in the
        // disconnect below.
        if (auto ping = proto::decode<proto::Ping>(m)) {
            send(c.peer().id, proto::encode(proto::Pong{ping->request}), Delivery::Reliable);
            return;
        }
        disconnect(c.peer().id, "invalid core message " + hex(m.type));
        return;
    }
    Service* s = serviceOf(m.type);
    if (s == nullptr) {
        disconnect(c.peer().id, "unknown message type " + hex(m.type));
        return;
    }
    bool valid = false;
    // A service that fails on a message fails that message: the peer is closed and every other
    // client goes on being served.
    try {
        valid = s->onMessage(c.peer().id, m);
    } catch (const std::exception& e) {
        disconnect(c.peer().id, "the " + std::string(s->name()) + " service failed on message " +
                                    hex(m.type) + ": " + e.what());
        return;
    } catch (...) {
        disconnect(c.peer().id,
                   "the " + std::string(s->name()) + " service failed on message " + hex(m.type));
        return;
    }
    if (!valid) {
        disconnect(c.peer().id, "invalid " + std::string(s->name()) + " message " + hex(m.type));
    }
}
// ---- End of routing ----------------------------------------------------------------------------

const Peer* Daemon::peer(PeerId id) const {
    auto it = connections_.find(id);
    // A closing peer already reads as gone to the services, even before they get onPeerClosed.
    if (it == connections_.end() || it->second->closing) return nullptr;
    return &it->second->peer();
}

bool Daemon::send(PeerId id, ipc::Message message, Delivery delivery) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second->closing) return false;
    Connection& c = *it->second;
    // A direct send is tried only with nothing queued; otherwise the new message would overtake
    // older ones.
    if (c.backlogEmpty()) {
        switch (ipc::sendMessage(c.socket(), message, true)) {
            case ipc::IoResult::Ok:
                return true;
            case ipc::IoResult::WouldBlock:
                break;
            case ipc::IoResult::Closed:
                disconnect(id, "broken socket");
                return false;
            case ipc::IoResult::Malformed:
                log("dropped an oversized message " + hex(message.type) + " to pid " +
                    std::to_string(c.peer().pid));
                return false;
        }
    }
    // A droppable message is sent at once or not at all, so it never adds to the backlog, and
    // false here does not mean the peer was disconnected.
    if (delivery == Delivery::Droppable) return false;
    totalBacklog_ += c.enqueue(std::move(message));
    // Checked after queueing, and only going past the limit counts: at the default of 1048576
    // bytes, 8192 messages with no payload capacity cost 128 each and just fit, and one more
    // disconnects the peer.
    if (c.backlogBytes() > limits_.backlogBytes) {
        disconnect(id, "not reading its messages (backlog full: " +
                           std::to_string(c.backlogBytes()) + " bytes)");
        return false;
    }
    if (totalBacklog_ > limits_.totalBacklogBytes) {
        // The one holding most is cut off; everyone else keeps what they have queued.
        Connection* largest = &c;
        for (auto& [other, oc] : connections_) {
            if (!oc->closing && oc->backlogBytes() > largest->backlogBytes()) largest = oc.get();
        }
        disconnect(largest->peer().id, "not reading its messages (the largest backlog, " +
                                           std::to_string(largest->backlogBytes()) +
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
    std::size_t freed = 0;
    const ipc::IoResult r = c.flush(freed);
    // Subtracted before the result is looked at, since some messages may have gone out before the
    // socket filled up or broke.
    totalBacklog_ -= freed;
    if (r == ipc::IoResult::WouldBlock) return;
    if (r == ipc::IoResult::Closed) {
        disconnect(c.peer().id, "broken socket");
        return;
    }
    // With nothing left to write, EPOLLOUT must be dropped, or a writable socket would keep waking
    // the loop.
    c.wantWrite = false;
    updateInterest(c);
}

void Daemon::updateInterest(Connection& c) {
    loop_.modify(c.source, c.interest());
}

void Daemon::disconnect(PeerId id, const std::string& reason) {
    auto it = connections_.find(id);
    // The first reason stands; later calls for the same peer do nothing, so each connection is
    // queued for closing once.
    if (it == connections_.end() || it->second->closing) return;
    Connection& c = *it->second;
    c.closing = true;
    // Its backlog no longer counts: nothing more is sent to it.
    totalBacklog_ -= c.dropBacklogCost();
    // The closing itself is left to closePending, because callers such as readFrom and route still
    // hold a reference to the connection.
    pendingClose_.emplace_back(id, reason);
}

void Daemon::closePending() {
    while (!pendingClose_.empty()) {
        // The entry is copied and removed before closing, because a service told of this close may
        // disconnect other peers, which adds to the vector. The loop then takes those as well.
        auto [id, reason] = pendingClose_.front();
        pendingClose_.erase(pendingClose_.begin());
        auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        // A peer that leaves before its hello is not logged, as nothing was served to it.
        if (it->second->greeted || reason != "departed") {
            log("pid " + std::to_string(it->second->peer().pid) + " (connection " +
                std::to_string(id) + ") closed: " + reason);
        }
        if (reason != "departed") {
            // The peer learns why (if its socket has room; its backlog was dropped already).
            ipc::sendMessage(it->second->socket(),
                             proto::encode(proto::Refused{
                                 cmio::kCMIOHardwareNotRunningError,
                                 "the platform daemon closed the connection: " + reason}),
                             true);
        }
        closeNow(id);
    }
}

void Daemon::closeNow(PeerId id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    // The connection leaves the map before the services are told, so any send or lookup they make
    // for this id finds nothing.
    std::unique_ptr<Connection> c = std::move(it->second);
    connections_.erase(it);
    if (!c->closing) totalBacklog_ -= c->dropBacklogCost();
    c->closing = true;
    loop_.remove(c->source);
    if (c->helloTimer != 0) loop_.cancelTimer(c->helloTimer);
    if (c->greeted) {
        for (auto& s : services_) s->onPeerClosed(id);
    } else {
        --ungreeted_;
    }
    const bool heldMuch = c->backlogMessages() > 64;
    // What the listener needs is read out first, because the reset destroys the connection. The
    // reset must also come before resume(), as it is what closes the socket and frees the
    // descriptor.
    const uid_t uid = c->peer().uid;
    const bool counted = !c->peer().startedExtension;
    const bool greeted = c->greeted;
    c.reset();
    if (counted) listener_->closed(uid, greeted);
    // A backlog of many small messages leaves the heap in pieces; give them back to the system.
    if (heldMuch) ::malloc_trim(0);
    // A descriptor came free: room for a connection that waits.
    listener_->resume();
}

DaemonContext::TimerId Daemon::addTimer(std::chrono::nanoseconds delay, std::function<void()> fn) {
    return loop_.addTimer(delay, std::move(fn));
}

void Daemon::cancelTimer(TimerId id) {
    loop_.cancelTimer(id);
}

DaemonContext::WatchId Daemon::watch(int fd, std::function<void()> onReadable) {
    const WatchId id =
        loop_.add(fd, EPOLLIN, [fn = std::move(onReadable)](std::uint32_t) { fn(); });
    // Only a watch the loop accepted is remembered; an id of 0 means it failed.
    if (id != 0) watches_.insert(id);
    return id;
}

void Daemon::unwatch(WatchId id) {
    // Only ids handed out by watch() are removed, so a repeated call, or the id of a connection's
    // own source, leaves the loop untouched.
    if (watches_.erase(id) != 0) loop_.remove(id);
}

}  // namespace hostosd
