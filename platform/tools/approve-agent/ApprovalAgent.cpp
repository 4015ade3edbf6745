// Which request the prompt shows, and what its answers do.
#include "ApprovalAgent.h"

#include <cstdio>

namespace hostos::approval {

// Turns the daemon's list of waiting requests into one prompt at a time, and an Allow into an
// approval sent back. Each list arrives from the watcher's thread as a queued signal, replaces
// waiting_, closes a prompt whose request is gone and lets showNext pick another. dismissed_ holds
// back what was denied, approving_ the teams whose approval has no result yet. These lists and the
// dialog are touched on the agent's own thread alone, so they need no lock; calls to the watcher
// are queued and run once start has started its thread.
ApprovalAgent::ApprovalAgent(int pollIntervalMs) : watcher_(new RequestWatcher(pollIntervalMs)) {
    qRegisterMetaType<WaitingRequest>();
    qRegisterMetaType<QList<WaitingRequest>>();
    thread_.setObjectName("daemon requests");
    watcher_->moveToThread(&thread_);
    // The watcher has to die on its own thread, where its timer lives; Qt still carries out
    // deferred deletes as a thread finishes.
    connect(&thread_, &QThread::finished, watcher_, &QObject::deleteLater);
    connect(watcher_, &RequestWatcher::listed, this, &ApprovalAgent::onListed);
    connect(watcher_, &RequestWatcher::approved, this, &ApprovalAgent::onApproved);
    connect(watcher_, &RequestWatcher::unreachable, this, [this] {
        // No daemon (yet): nothing can be approved, so no prompt stays up.
        waiting_.clear();
        if (dialog_) dropDialog();
        emit updated();
    });
}

ApprovalAgent::~ApprovalAgent() {
    thread_.quit();
    // An exchange with the daemon that is under way is not cut short: this blocks until it
    // returns.
    thread_.wait();
    if (dialog_) dropDialog();
}

void ApprovalAgent::start() {
    thread_.start();
    QMetaObject::invokeMethod(watcher_, &RequestWatcher::start, Qt::QueuedConnection);
}

void ApprovalAgent::onListed(const QList<WaitingRequest>& waiting) {
    waiting_ = waiting;
    // Forget what no longer waits, so that the list stays as small as what the daemon holds.
    dismissed_.removeIf([&](const WaitingRequest& r) { return !waiting.contains(r); });
    // Dropped before showNext runs, because showNext does nothing while a dialog is set.
    if (dialog_ && !waiting.contains(dialog_->request())) dropDialog();
    showNext();
    emit updated();
}

void ApprovalAgent::onApproved(const QString& team, bool ok, qint64 released) {
    // Lifted on failure too, so a team that still waits in the next list is prompted for again.
    approving_.remove(team);
    if (ok) {
        std::printf("hostos-approval-agent: approved team %s: %lld waiting request(s) released\n",
                    qPrintable(team), static_cast<long long>(released));
    } else {
        std::fprintf(stderr, "hostos-approval-agent: the daemon did not take the approval of %s\n",
                     qPrintable(team));
    }
    std::fflush(stdout);
}

void ApprovalAgent::showNext() {
    if (dialog_) return;
    for (const WaitingRequest& request : waiting_) {
        // Denials match the whole request, so the same extension asked for by another pid prompts
        // again; approvals under way match by team.
        if (dismissed_.contains(request) || approving_.contains(request.team)) continue;
        auto* dialog = new ApprovalDialog(request);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // An answered dialog closes and deletes itself.
        connect(dialog, &QDialog::accepted, this, [this, request] {
            // Cleared by hand, since the dialog is deleted later and the pointer would go on
            // blocking showNext until then.
            dialog_ = nullptr;
            approving_.insert(request.team);
            QMetaObject::invokeMethod(watcher_, "approve", Qt::QueuedConnection,
                                      Q_ARG(QString, request.team));
        });
        connect(dialog, &QDialog::rejected, this, [this, request] {
            dialog_ = nullptr;
            dismissed_.push_back(request);
            // The next waiting request, if any, at once.
            QMetaObject::invokeMethod(this, &ApprovalAgent::showNext, Qt::QueuedConnection);
        });
        dialog_ = dialog;
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
        return;
    }
}

void ApprovalAgent::dropDialog() {
    // Once disconnected, nothing the dialog still emits can count as the user's answer.
    dialog_->disconnect(this);
    dialog_->hide();
    dialog_->deleteLater();
    dialog_ = nullptr;
}

}  // namespace hostos::approval
