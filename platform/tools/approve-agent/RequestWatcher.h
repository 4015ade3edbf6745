// The approval agent's view of the platform daemon: the system-extension requests that wait for the
// user's approval, and the approval itself.
//
// Lives on a thread of its own (ApprovalAgent moves it there), because every exchange with the
// daemon is a blocking call on its socket and the dialog must never wait for it. From start() on,
// it asks the daemon of HOSTOS_RUNTIME_DIR for its list every poll interval on one connection,
// which it opens again after the daemon went away (or before it came up); the daemon's answers
// reach the agent as signals, queued to the agent's thread. Only the platform's client code talks
// to the daemon, as hostos-approve does.
#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

#include "ServiceConnection.h"

namespace hostos::approval {

// One request that waits for the user's approval, as the daemon lists it.
struct WaitingRequest {
    QString extension;
    QString team;
    qint64 pid = 0;
    friend bool operator==(const WaitingRequest&, const WaitingRequest&) = default;
};

class RequestWatcher : public QObject {
    Q_OBJECT

  public:
    explicit RequestWatcher(int pollIntervalMs);

  public slots:
    // Starts asking, on the watcher's thread.
    void start();
    // Approves the team and releases its waiting requests (hostos-approve TEAM); approved() says
    // how it went.
    void approve(const QString& team);

  signals:
    // After every answered ask: what waits now. unreachable() when an ask got no answer.
    void listed(const QList<hostos::approval::WaitingRequest>& waiting);
    void unreachable();
    void approved(const QString& team, bool ok, qint64 released);

  private:
    void poll();
    // The connection, opened on demand; none when the daemon cannot be reached.
    const sysext_client::ServiceConnection* connection();

    QTimer* timer_ = nullptr;  // a child, so it lives on this object's thread
    int intervalMs_;
    std::optional<sysext_client::ServiceConnection> connection_;
};

}  // namespace hostos::approval

Q_DECLARE_METATYPE(hostos::approval::WaitingRequest)
