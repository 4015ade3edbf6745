// The camera host's calls into extensions and the clients each provider accepted.
#include "HostCalls.h"

#include <fcntl.h>

#include "hostos_ipc/Socket.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

HostCalls::Provider* HostCalls::provider(PeerId peer) {
    auto it = providers_.find(peer);
    return it == providers_.end() ? nullptr : &it->second;
}

bool HostCalls::isClientOf(PeerId providerPeer, PeerId client) const {
    auto it = providers_.find(providerPeer);
    return it != providers_.end() && it->second.clients.count(client) != 0;
}

std::set<PeerId> HostCalls::clientsOf(PeerId providerPeer) const {
    std::set<PeerId> out;
    if (auto it = providers_.find(providerPeer); it != providers_.end()) {
        for (const auto& [client, link] : it->second.clients) out.insert(client);
    }
    return out;
}

// Making the peer's entry here records its pid while the connection is up, so who() can still name
// the client later. With limit_ 4, the fourth piece of work stops reading from the client, and
// work that follows from requests already read can still push the count past 4.
void HostCalls::workStarted(PeerId client) {
    peers_.at(client);
    if (++inFlight_[client] >= limit_) ctx_.holdReading(client, true);
}

// Runs once for each workStarted(). A missing or zero count is left alone: peerGone() erases the
// count while callbacks for that client may still be waiting, and decrementing an unsigned 0 would
// wrap to a huge number. With limit_ 4, reading resumes when the count falls to 3.
void HostCalls::workFinished(PeerId client) {
    auto it = inFlight_.find(client);
    if (it == inFlight_.end() || it->second == 0) return;
    if (--it->second < limit_) ctx_.holdReading(client, false);
}

// Files the call under an id of this provider; then answered() ends it with the reply, or the
// timer or providerGone() ends it with null. build runs before this returns and may capture locals
// by reference, but done and late are kept and must own what they use.
void HostCalls::call(PeerId providerPeer, PeerId client, const Build& build, Answer done,
                     Answer late) {
    Provider* p = provider(providerPeer);
    if (p == nullptr) {
        done(nullptr);
        return;
    }
    if (client != 0 && ctx_.peer(client) != nullptr) {
        // The client's share of the extension: at the limit, the daemon reads nothing more from it
        // until one of its calls has ended (answered, timed out or failed).
        workStarted(client);
        // The share is given back before inner runs, so a follow-up call made by inner can take
        // the freed place.
        done = [this, client, inner = std::move(done)](const proto::CallReply* r) {
            workFinished(client);
            inner(r);
        };
    }
    std::uint32_t id = p->nextCall++;
    // Ids start at 1 and 0 is never used: after 4294967295 the increment wraps to 0, which becomes
    // 1.
    if (p->nextCall == 0) p->nextCall = 1;
    auto timer = ctx_.addTimer(timeout_, [this, providerPeer, id] {
        Provider* pp = provider(providerPeer);
        if (pp == nullptr) return;
        auto it = pp->calls.find(id);
        if (it == pp->calls.end() || !it->second.done) return;
        auto fn = std::move(it->second.done);
        // An empty done marks a call that gave up: answered() then turns to late, and
        // providerGone() skips it. The entry is settled before fn runs, because fn may change the
        // tables that `it` and `pp` point into.
        it->second.done = nullptr;
        it->second.timer = 0;
        // Without anything to undo, a late answer is simply ignored.
        if (!it->second.late) pp->calls.erase(it);
        ctx_.log(peers_.who(providerPeer) + " did not answer a host call in time");
        fn(nullptr);
    });
    p->calls.emplace(id, Call{std::move(done), std::move(late), timer});
    ctx_.send(providerPeer, build(id), Delivery::Reliable);
}

bool HostCalls::answered(PeerId from, const proto::CallReply& m) {
    Provider* p = provider(from);
    if (p == nullptr) return false;
    auto it = p->calls.find(m.call);
    if (it == p->calls.end()) return true;  // answered after its time ran out
    // Taken out of the map before a callback runs, so a second reply with the same id finds
    // nothing and done cannot run twice.
    Call c = std::move(it->second);
    p->calls.erase(it);
    if (c.done) {
        ctx_.cancelTimer(c.timer);
        c.done(&m);
    } else if (c.late) {
        c.late(&m);
    }
    return true;
}

void HostCalls::readProperties(PeerId providerPeer, PeerId client, std::uint8_t target,
                               ObjectID object, Answer done) {
    call(
        providerPeer, client,
        [&](std::uint32_t id) {
            return proto::encode(proto::PropertiesRead{id, target, object});
        },
        std::move(done));
}

// Client 0 keeps this call out of every share, so it also works for a client that has already
// departed.
void HostCalls::stopForClient(PeerId providerPeer, ObjectID sid, const proto::Uuid& clientID) {
    call(
        providerPeer, 0,
        [&](std::uint32_t id) {
            return proto::encode(proto::StopForClient{id, sid, clientID});
        },
        [](const proto::CallReply*) {});
}

// The first request of a client for a provider makes a Pending link and sends ClientConnect;
// requests arriving meanwhile wait on that link, and later ones are answered at once from its
// state. A refusal is remembered too, until clientGone() or providerGone() removes the link.
void HostCalls::withClient(PeerId client, PeerId providerPeer, std::function<void(bool)> fn) {
    Provider* p = provider(providerPeer);
    if (p == nullptr || ctx_.peer(client) == nullptr) {
        fn(false);
        return;
    }
    auto [it, inserted] = p->clients.try_emplace(client);
    ClientLink& link = it->second;
    if (!inserted && link.state != Link::Pending) {
        fn(link.state == Link::Connected);
        return;
    }
    // A request waiting for the connection is work for the extension too: it counts toward the
    // client's share until it runs.
    workStarted(client);
    link.waiters.push_back([this, client, inner = std::move(fn)](bool ok) {
        workFinished(client);
        inner(ok);
    });
    // The first request adds two to the client's share, its waiter and the ClientConnect call; a
    // second one that waits adds one.
    if (inserted) connect(client, providerPeer);
}

// The client must still be connected, as withClient() has checked, because its Peer is read
// without a test.
void HostCalls::connect(PeerId client, PeerId providerPeer) {
    // The identity is the executable the client ran at its handshake, which the daemon holds.
    const std::optional<std::string> signingID = peers_.signingID(client);
    const Peer* clientPeer = ctx_.peer(client);
    proto::ClientConnect connect;
    connect.client = peers_.at(client).clientID;
    connect.pid = clientPeer->pid;
    connect.hasSigningID = signingID.has_value();
    connect.signingID = signingID.value_or("");
    const int executable = clientPeer->executable, pidfd = clientPeer->pidfd;
    call(
        providerPeer, client,
        [&](std::uint32_t id) {
            connect.call = id;
            ipc::UniqueFd exe, process;
            if (executable >= 0 && pidfd >= 0) {
                // The message owns its descriptors, so it gets duplicates and the daemon's own
                // stay open. The 3 keeps the copies off the standard descriptors 0 to 2.
                exe.reset(::fcntl(executable, F_DUPFD_CLOEXEC, 3));
                process.reset(::fcntl(pidfd, F_DUPFD_CLOEXEC, 3));
            }
            // Without them the extension finds no code for the client: it is refused as unsigned.
            connect.hasCode = exe && process;
            ipc::Message m = proto::encode(connect);
            if (connect.hasCode) {
                m.fds.push_back(std::move(exe));
                m.fds.push_back(std::move(process));
            }
            return m;
        },
        [this, client, providerPeer](const proto::CallReply* r) {
            Provider* pp = provider(providerPeer);
            if (pp == nullptr) return;
            auto lit = pp->clients.find(client);
            if (lit == pp->clients.end()) return;
            bool ok = r != nullptr && r->status == 0;
            // The state is set before the waiters run, so a waiter that calls withClient() again
            // is answered at once instead of queued.
            lit->second.state = ok ? Link::Connected : Link::Refused;
            auto waiters = std::move(lit->second.waiters);
            lit->second.waiters.clear();
            const PeerTable::Entry* entry = peers_.find(client);
            ctx_.log(peers_.who(client) + (ok ? " connected to " : " was refused by ") +
                     peers_.who(providerPeer) + " (signing id " +
                     (entry && entry->signingID ? *entry->signingID : "none") + ")");
            for (auto& w : waiters) w(ok);
        },
        // Counted as refused when the answer did not come in time: a late yes is taken back.
        [this, providerPeer, clientID = connect.client](const proto::CallReply* r) {
            if (r != nullptr && r->status == 0) {
                ctx_.send(providerPeer, proto::encode(proto::ClientDisconnect{clientID}),
                          Delivery::Reliable);
            }
        });
}

void HostCalls::providerGone(PeerId providerPeer) {
    auto it = providers_.find(providerPeer);
    if (it == providers_.end()) return;
    // The provider leaves the table before any callback runs, so callbacks find it gone. The
    // ClientConnect callback then returns early, and each waiter fails once, in the second loop.
    Provider p = std::move(it->second);
    providers_.erase(it);
    for (auto& [id, c] : p.calls) {
        if (!c.done) continue;  // gave up already
        ctx_.cancelTimer(c.timer);
        c.done(nullptr);
    }
    for (auto& [client, link] : p.clients) {
        for (auto& w : link.waiters) w(false);
    }
}

// Has to run while the client's PeerTable entry exists, since ClientDisconnect names the client by
// the identifier kept there.
void HostCalls::clientGone(PeerId client) {
    const PeerTable::Entry* entry = peers_.find(client);
    const proto::Uuid clientID = entry != nullptr ? entry->clientID : proto::Uuid{};
    for (auto& [pid, p] : providers_) {
        if (pid == client) continue;
        auto lit = p.clients.find(client);
        if (lit == p.clients.end()) continue;
        if (lit->second.state != Link::Refused) {
            ctx_.send(pid, proto::encode(proto::ClientDisconnect{clientID}), Delivery::Reliable);
            ctx_.log(peers_.who(client) + " disconnected from " + peers_.who(pid));
        }
        auto waiters = std::move(lit->second.waiters);
        p.clients.erase(lit);
        for (auto& w : waiters) w(false);
    }
}

}  // namespace hostosd
