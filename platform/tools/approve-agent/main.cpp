// hostos-approval-agent: the platform's approval prompt for the desktop session. Started with the
// session (an XDG autostart entry), it asks the user to Allow or Deny each system-extension request
// that waits for approval, for the daemon of HOSTOS_RUNTIME_DIR (default $XDG_RUNTIME_DIR/hostos).
// It runs until the session ends; the daemon may come and go meanwhile.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLockFile>
#include <cstdio>

#include "ApprovalAgent.h"
#include "ServiceConnection.h"
#include "cli/CommandLine.h"

namespace {

// One agent per user and daemon: a session that starts it twice (its autostart entry, and a person
// by hand) would show every prompt twice. The lock lies in the user's runtime folder, named by the
// daemon's socket, and goes with its process.
QString lockPath() {
    const QByteArray socket = QByteArray::fromStdString(hostos::sysext_client::daemonSocketPath());
    const QString hash =
        QCryptographicHash::hash(socket, QCryptographicHash::Sha256).toHex().left(16);
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty()) dir = QDir::tempPath();
    return dir + "/hostos-approval-agent-" + hash + ".lock";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(
        "The platform's approval prompt: while the desktop session runs, shows a dialog naming "
        "the\n"
        "extension and its team whenever a system-extension request of the platform daemon of\n"
        "HOSTOS_RUNTIME_DIR waits for the user's approval. Allow approves the team (as\n"
        "hostos-approve TEAM does); Deny leaves the request waiting. Started with the session by\n"
        "its autostart entry; it needs a display. A second one for the same daemon ends at once.",
        "hostos-approval-agent");
    hostos::tools::useCommonStyle(app);
    if (const auto status = hostos::tools::parseCommandLine(app, argc, argv)) return *status;

    QLockFile lock(lockPath());
    lock.setStaleLockTime(0);  // stale only once its process is gone, however long it ran
    if (!lock.tryLock(0)) {
        std::printf("hostos-approval-agent: one runs already for the daemon at %s\n",
                    hostos::sysext_client::daemonSocketPath().c_str());
        return 0;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName("hostos-approval-agent");
    QApplication::setApplicationDisplayName("System extension approval");
    QApplication::setQuitOnLastWindowClosed(false);  // no window but the prompt, now and then
    hostos::approval::ApprovalAgent agent;
    agent.start();
    return QApplication::exec();
}
