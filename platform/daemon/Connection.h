// One peer's connection as the daemon holds it: the socket, who is at the other end, where it is in
// its life, and the messages waiting for its socket to take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "PeerIdentity.h"
#include "hostos_ipc/Message.h"

namespace hostosd {

// Owned by the daemon, on its loop thread. The limits on the backlog are the daemon's to apply:
// this only keeps the count of what is queued, in the cost the daemon's memory pays.
class Connection {
  public:
    // The cost counted for one queued message beyond its payload (the message, its queue slot and
    // the allocator's share), so that a backlog of empty messages is bounded too.
    static constexpr std::size_t kQueuedMessageOverhead = 128;
    // What a queued message costs the daemon's memory: its payload as allocated, plus the rest.
    static std::size_t queuedCost(const ipc::Message& m) {
        return m.payload.capacity() + kQueuedMessageOverhead;
    }

    Connection(PeerId id, ipc::UniqueFd socket, ipc::PeerIdentity kernel)
        : identity(id, std::move(kernel)), socket_(std::move(socket)) {}

    const Peer& peer() const { return identity.peer(); }
    int socket() const { return socket_.get(); }
    // The epoll events it waits for: readable unless held, writable while a backlog waits.
    std::uint32_t interest() const;

    // Queues a message behind the others; returns its cost.
    std::size_t enqueue(ipc::Message message);
    // Sends what the socket takes of the backlog, in order. Ok when it is empty now, WouldBlock
    // when the socket is full again, Closed on a broken socket. `freed` gets the cost sent.
    ipc::IoResult flush(std::size_t& freed);
    // Forgets the backlog's cost (nothing more is sent to a closing connection); returns it.
    std::size_t dropBacklogCost();
    bool backlogEmpty() const { return backlog_.empty(); }
    std::size_t backlogMessages() const { return backlog_.size(); }
    std::size_t backlogBytes() const { return backlogBytes_; }

    PeerIdentity identity;
    std::uint64_t source = 0;  // its socket in the daemon's loop
    bool greeted = false;
    bool closing = false;
    bool wantWrite = false;
    bool held = false;  // its messages are left unread (holdReading)

  private:
    ipc::UniqueFd socket_;
    std::deque<ipc::Message> backlog_;
    std::size_t backlogBytes_ = 0;
};

}  // namespace hostosd
