// Asking the daemon what waits for approval, and approving.
#include "RequestWatcher.h"

#include <variant>

namespace hostos::approval {

using namespace sysext_wire;

// Holds one blocking exchange at a time with the daemon and reports the outcome as a signal. Timer
// ticks and approve calls run in the same thread's event loop, so they never mix their questions
// and answers on the shared connection_. A missing answer, or one of the wrong kind, drops that
// connection, and the next ask opens another.
RequestWatcher::RequestWatcher(int pollIntervalMs) : intervalMs_(pollIntervalMs) {}

void RequestWatcher::start() {
    // Created here and not in the constructor, which runs before the move to the other thread: a
    // timer must be started on the thread it belongs to.
    timer_ = new QTimer(this);
    timer_->setInterval(intervalMs_);
    connect(timer_, &QTimer::timeout, this, &RequestWatcher::poll);
    timer_->start();
    poll();
}

const sysext_client::ServiceConnection* RequestWatcher::connection() {
    if (!connection_ || !connection_->isValid())
        connection_ = sysext_client::ServiceConnection::open();
    // Points into connection_, so it must not be used after a reset or another call of this
    // method.
    return connection_->isValid() ? &*connection_ : nullptr;
}

void RequestWatcher::poll() {
    const auto* daemon = connection();
    std::optional<Body> answer;
    if (daemon != nullptr && daemon->send(ListPending{})) answer = daemon->receive();
    const auto* list = answer ? std::get_if<PendingList>(&*answer) : nullptr;
    if (list == nullptr) {
        connection_.reset();  // the daemon went away or misunderstood: a new connection next time
        emit unreachable();
        return;
    }
    QList<WaitingRequest> waiting;
    for (const auto& entry : list->pending) {
        waiting.push_back({QString::fromStdString(entry.extension),
                           QString::fromStdString(entry.team), entry.pid});
    }
    emit listed(waiting);
}

void RequestWatcher::approve(const QString& team) {
    const auto* daemon = connection();
    std::optional<Body> answer;
    if (daemon != nullptr && daemon->send(Approve{team.toStdString()})) answer = daemon->receive();
    const auto* result = answer ? std::get_if<ApproveResult>(&*answer) : nullptr;
    if (result == nullptr) connection_.reset();
    // A team for which nothing waited still counts as approved when the daemon recorded it, with
    // released at 0.
    emit approved(team, result != nullptr && (result->released > 0 || result->recorded),
                  result != nullptr ? result->released : 0);
    poll();  // what waits now, at once rather than at the next tick
}

}  // namespace hostos::approval
