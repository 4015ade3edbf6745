// The platform's approval agent: started with the desktop session (as authentication agents are),
// it shows the approval prompt whenever a system-extension request of its daemon (the one of
// HOSTOS_RUNTIME_DIR) waits for the user, one request at a time.
//
// Allow approves the request's team, as `hostos-approve TEAM` does, which releases the team's
// waiting requests. Deny only dismisses the prompt: the daemon has no refusal, so the request keeps
// waiting (its requester sees nothing new) until it is approved some other way (hostos-approve),
// its requester gives up, or a new request takes its place, which is asked again. A dismissed
// request is not shown again while it waits. A prompt whose request stopped waiting meanwhile
// (approved in a terminal, requester gone, superseded) closes by itself.
//
// Main (GUI) thread; the daemon is asked on a thread of the agent's own (RequestWatcher), so a
// slow or stuck daemon never freezes the prompt. Destroying the agent stops that thread.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThread>

#include "ApprovalDialog.h"
#include "RequestWatcher.h"

namespace hostos::approval {

class ApprovalAgent : public QObject {
    Q_OBJECT

  public:
    explicit ApprovalAgent(int pollIntervalMs = 500);
    ~ApprovalAgent() override;
    ApprovalAgent(const ApprovalAgent&) = delete;
    ApprovalAgent& operator=(const ApprovalAgent&) = delete;

    void start();

  signals:
    // After the agent took in each answer of the daemon (whether or not it changed anything).
    void updated();

  private slots:
    void onListed(const QList<hostos::approval::WaitingRequest>& waiting);
    void onApproved(const QString& team, bool ok, qint64 released);

  private:
    void showNext();
    void dropDialog();

    QThread thread_;
    RequestWatcher* watcher_;  // lives on thread_, deleted when it finishes
    QPointer<ApprovalDialog> dialog_;
    QList<WaitingRequest> waiting_;    // the daemon's last answer
    QList<WaitingRequest> dismissed_;  // denied and still waiting
    QSet<QString> approving_;          // teams sent for approval, not answered yet
};

}  // namespace hostos::approval
