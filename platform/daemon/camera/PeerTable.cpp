// The camera host's peers: identities for log lines, client identifiers and signing identifiers.
#include "PeerTable.h"

#include "hostos/ns.h"
#include "hostos_internal/signature.h"

namespace hostosd {

// Only the first use fills the entry. When the context does not know the peer at that moment, pid
// and uid stay 0 and later calls do not fill them in. The reference stays valid until the entry is
// erased, even as others are added.
PeerTable::Entry& PeerTable::at(PeerId peer) {
    auto [it, inserted] = peers_.try_emplace(peer);
    if (inserted) {
        it->second.clientID = ns::UUID::make().bytes();
        if (const Peer* p = ctx_.peer(peer)) {
            it->second.pid = p->pid;
            it->second.uid = p->uid;
        }
    }
    return it->second;
}

PeerTable::Entry* PeerTable::find(PeerId peer) {
    auto it = peers_.find(peer);
    return it == peers_.end() ? nullptr : &it->second;
}

const PeerTable::Entry* PeerTable::find(PeerId peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? nullptr : &it->second;
}

PeerId PeerTable::byClientID(const hostos::ipc::proto::Uuid& clientID) const {
    for (const auto& [id, entry] : peers_) {
        if (entry.clientID == clientID) return id;
    }
    return 0;
}

const std::optional<std::string>& PeerTable::signingID(PeerId peer) {
    Entry& entry = at(peer);
    // The flag is separate from the optional so that finding no identifier is remembered as well,
    // and the executable is not read again.
    if (!entry.signingRead) {
        entry.signingRead = true;
        const Peer* p = ctx_.peer(peer);
        if (p != nullptr && p->executable >= 0) {
            entry.signingID = hostos::internal::signingIdentifierOfExecutable(p->executable);
        }
    }
    return entry.signingID;
}

// A pid of 0 counts as not recorded, so the context is asked next; a peer unknown to both is named
// by its number, such as "connection 7".
std::string PeerTable::who(PeerId peer) const {
    auto it = peers_.find(peer);
    if (it != peers_.end() && it->second.pid != 0) return "pid " + std::to_string(it->second.pid);
    const Peer* p = ctx_.peer(peer);
    return p != nullptr ? "pid " + std::to_string(p->pid) : "connection " + std::to_string(peer);
}

}  // namespace hostosd
