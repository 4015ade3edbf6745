// The camera host's stream starts and stops on behalf of clients.
#include "StreamStarts.h"

#include "hostos/cmio.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

// Compares process ids, not peer ids, and looks only at streams that somebody has started.
bool StreamStarts::providerInUse(pid_t providerPid) const {
    for (const auto& [id, s] : objects_.streams()) {
        if (s.started.empty() || !calls_.isProvider(s.provider)) continue;
        const PeerTable::Entry* p = peers_.find(s.provider);
        if (p != nullptr && p->pid == providerPid) return true;
    }
    return false;
}

// Checks at once, so a provider that is already idle gets its waiter queued now. Even then fn runs
// from the loop, never inside this call.
void StreamStarts::whenProviderIdle(pid_t providerPid, std::function<void()> fn) {
    idleWaiters_.emplace_back(providerPid, std::move(fn));
    checkIdleWaiters();
}

void StreamStarts::checkIdleWaiters() {
    for (auto it = idleWaiters_.begin(); it != idleWaiters_.end();) {
        if (providerInUse(it->first)) {
            ++it;
            continue;
        }
        // The zero timer defers the waiter. Run in place, it could call whenProviderIdle() and
        // change idleWaiters_ under this iteration.
        ctx_.addTimer(std::chrono::nanoseconds(0), std::move(it->second));
        it = idleWaiters_.erase(it);
    }
}

// Returns true on every path, since failures reach the client as a Status. The answer usually
// waits for two asynchronous steps: withClient() prepares the client at the provider, then
// StartForClient asks the extension. The stream counts as started only once the extension has
// replied with status 0.
bool StreamStarts::start(PeerId from, const proto::StreamStart& m) {
    auto status = [this, from, req = m.request](std::int32_t s) {
        ctx_.send(from, proto::encode(proto::Status{req, s}), Delivery::Reliable);
    };
    std::int32_t error = 0;
    ObjectTable::Stream* s = objects_.deviceStream(m.device, m.stream, &error);
    if (s == nullptr) return status(error), true;
    peers_.at(from);
    // A repeated start succeeds without asking the extension again, so the extension counts a
    // client at most once per stream.
    if (s->started.count(from) != 0) return status(0), true;
    auto& pending = pending_[from];
    if (pending.count(s->id) != 0) return status(cmio::kCMIOHardwareIllegalOperationError), true;
    // Marks the start as under way, so that a second request before the reply is refused and not
    // sent twice. Each outcome below must clear the mark, or the client could not try this stream
    // again.
    pending.insert(s->id);
    // Copies, because the callbacks may run after the stream is gone. They look it up again by id
    // and do not keep the pointer s.
    const PeerId provider = s->provider;
    const ObjectID sid = s->id;
    calls_.withClient(from, provider, [this, from, provider, sid, status](bool ok) {
        if (!ok) {
            // Uses find() and not operator[], because peerGone() may have erased the client's
            // entry in the meantime.
            if (auto it = pending_.find(from); it != pending_.end()) it->second.erase(sid);
            return status(cmio::kCMIOHardwareIllegalOperationError);
        }
        // Copied while the client is still known: undoing the start needs this id even after the
        // client has left the peer table.
        const proto::Uuid clientID = peers_.at(from).clientID;
        proto::StartForClient startCall{0, sid, clientID};
        calls_.call(
            provider, from,
            [&](std::uint32_t id) {
                // The call's number is known only here, so the message is completed and encoded in
                // this lambda. It borrows startCall by reference and must therefore run before
                // calls_.call() returns.
                startCall.call = id;
                return proto::encode(startCall);
            },
            [this, from, provider, sid, status, clientID](const proto::CallReply* r) {
                auto pit = pending_.find(from);
                if (pit != pending_.end()) pit->second.erase(sid);
                ObjectTable::Stream* st = objects_.stream(sid);
                // A null reply means that no answer came. A reply with a nonzero status is a
                // refusal.
                const bool started = r != nullptr && r->status == 0;
                if (ctx_.peer(from) == nullptr || peers_.find(from) == nullptr) {
                    // The client left while the extension started the stream for it: undo the
                    // start.
                    if (started && st != nullptr) calls_.stopForClient(provider, sid, clientID);
                    return;
                }
                if (st == nullptr) return status(cmio::kCMIOHardwareBadStreamError);
                if (started) {
                    // The order matters: the client is entered in started, then the hook runs,
                    // then the Status goes out. The hook thus sees the stream as started, and the
                    // client hears of success last.
                    st->started.insert(from);
                    ctx_.log(peers_.who(from) + " started " + objects_.streamName(sid) + " (" +
                             std::to_string(st->started.size()) + " started)");
                    if (startHook_) startHook_(from, sid, true);
                    return status(0);
                }
                ctx_.log(peers_.who(provider) +
                         (r == nullptr ? " did not start " : " refused to start ") +
                         objects_.streamName(sid) + " for " + peers_.who(from));
                status(r == nullptr
                           ? cmio::kCMIOHardwareNotRunningError
                           : (r->status != 0 ? r->status : cmio::kCMIOHardwareUnspecifiedError));
            },
            // The client was told the start failed; a start that happened after all is undone, so
            // that the extension's count stays true.
            [this, provider, sid, clientID](const proto::CallReply* r) {
                if (r == nullptr || r->status != 0 || objects_.stream(sid) == nullptr) return;
                ctx_.log("undoing a late start of " + objects_.streamName(sid));
                calls_.stopForClient(provider, sid, clientID);
            });
    });
    return true;
}

// The client leaves started before the extension is asked, so frames and in-use checks disregard
// it at once. The client is answered with 0 whatever the extension replies.
bool StreamStarts::stop(PeerId from, const proto::StreamStop& m) {
    auto status = [this, from, req = m.request](std::int32_t s) {
        ctx_.send(from, proto::encode(proto::Status{req, s}), Delivery::Reliable);
    };
    std::int32_t error = 0;
    ObjectTable::Stream* s = objects_.deviceStream(m.device, m.stream, &error);
    if (s == nullptr) return status(error), true;
    // A start still waiting for its reply is not in started yet, so stopping it is refused as
    // well.
    if (s->started.erase(from) == 0) return status(cmio::kCMIOHardwareIllegalOperationError), true;
    ctx_.log(peers_.who(from) + " stopped " + objects_.streamName(s->id) + " (" +
             std::to_string(s->started.size()) + " started)");
    const ObjectID sid = s->id;
    if (startHook_) startHook_(from, sid, false);
    proto::StopForClient stopCall{0, sid, peers_.at(from).clientID};
    calls_.call(
        s->provider, from,
        [&](std::uint32_t id) {
            stopCall.call = id;
            return proto::encode(stopCall);
        },
        [this, status](const proto::CallReply*) {
            status(0);
            // One client fewer may have made the provider idle, so the waiters are looked at again
            // once the extension's part is over.
            checkIdleWaiters();
        });
    return true;
}

// Run this while the peer table still has the client, because the id that the extension knows it
// by is read from there. Starts still under way are not in started. The reply handler in start()
// undoes those when it finds the client gone.
void StreamStarts::clientGone(PeerId client) {
    const PeerTable::Entry* entry = peers_.find(client);
    const proto::Uuid clientID = entry != nullptr ? entry->clientID : proto::Uuid{};
    for (auto& [sid, s] : objects_.streams()) {
        if (s.started.erase(client) == 0) continue;
        ctx_.log("stopping " + objects_.streamName(sid) + " for departed " + peers_.who(client) +
                 " (" + std::to_string(s.started.size()) + " started)");
        calls_.stopForClient(s.provider, sid, clientID);
    }
}

}  // namespace hostosd
