// One application per user and platform runtime folder: a second start hands its arguments to the
// first and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>

namespace orvane::app {

// Lives on the GUI thread.
class SingleInstance : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(QObject* parent = nullptr);

    // The socket's name: the user and the platform runtime folder (HOSTOS_RUNTIME_DIR, else its
    // default), so that tests with private daemons run side by side.
    static QString serverName();

    // True when this process is the first: it listens from now on. False when another instance
    // took the arguments (sent within `timeoutMs`); this process should end.
    bool claim(const QStringList& arguments, int timeoutMs = 2000);

  signals:
    // A later start's arguments.
    void argumentsReceived(const QStringList& arguments);

  private:
    QLocalServer server_;
};

}  // namespace orvane::app
