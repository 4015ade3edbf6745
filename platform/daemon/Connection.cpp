// A peer's connection: its socket, identity, state and backlog.
#include "Connection.h"

#include <sys/epoll.h>

namespace hostosd {

std::uint32_t Connection::interest() const {
    return (held ? 0u : std::uint32_t(EPOLLIN)) | (wantWrite ? std::uint32_t(EPOLLOUT) : 0u);
}

std::size_t Connection::enqueue(ipc::Message message) {
    // The cost is taken before the move, which may leave the message without its payload's
    // capacity.
    const std::size_t cost = queuedCost(message);
    backlogBytes_ += cost;
    backlog_.push_back(std::move(message));
    return cost;
}

ipc::IoResult Connection::flush(std::size_t& freed) {
    freed = 0;
    while (!backlog_.empty()) {
        ipc::Message& m = backlog_.front();
        const auto r = ipc::sendMessage(socket_.get(), m, true);
        // A message the socket did not take stays at the front for the next flush. Malformed goes
        // on to the pop like Ok, so one unsendable message cannot block those behind it.
        if (r == ipc::IoResult::WouldBlock || r == ipc::IoResult::Closed) return r;
        const std::size_t cost = queuedCost(m);
        backlogBytes_ -= cost;
        freed += cost;
        backlog_.pop_front();
    }
    return ipc::IoResult::Ok;
}

std::size_t Connection::dropBacklogCost() {
    // Only the count is cleared: the messages stay in the deque until the connection is destroyed.
    const std::size_t cost = backlogBytes_;
    backlogBytes_ = 0;
    return cost;
}

}  // namespace hostosd
