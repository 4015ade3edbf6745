/*
 * Uses a local socket to find out whether the application already runs. claim() tries to connect
 * first: if someone answers, it sends the arguments as one line of JSON; otherwise it takes the
 * name and listens. The listening side reads that line, hangs up and emits the arguments, and the
 * hang-up releases the sender from its wait.
 */
#include "app/core/SingleInstance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>

namespace orvane::app {

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // The line may arrive in pieces; readyRead comes again with the rest.
                if (!socket->canReadLine()) return;
                const auto doc = QJsonDocument::fromJson(socket->readLine());
                QStringList arguments;
                // Text that is not a JSON array gives an empty list, which is still emitted.
                for (const auto& v : doc.array()) arguments << v.toString();
                socket->disconnectFromServer();
                emit argumentsReceived(arguments);
            });
        }
    });
}

QString SingleInstance::serverName() {
    QString runtime = QString::fromLocal8Bit(qgetenv("HOSTOS_RUNTIME_DIR"));
    if (runtime.isEmpty()) {
        runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) + QStringLiteral("/hostos");
    }
    // Cleaned first, so that /run/x and /run/x/ give one name. The short hash keeps the path
    // within the small limit for socket names.
    const QByteArray hash =
        QCryptographicHash::hash(QDir::cleanPath(runtime).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    return QDir::tempPath() +
           QStringLiteral("/orvane-camera-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash));
}

bool SingleInstance::claim(const QStringList& arguments, int timeoutMs) {
    const QString name = serverName();
    {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(timeoutMs)) {
            QJsonArray array;
            for (const QString& a : arguments) array.append(a);
            // Compact JSON has no line break inside, so the first one marks the end of the
            // message.
            socket.write(QJsonDocument(array).toJson(QJsonDocument::Compact) + '\n');
            socket.waitForBytesWritten(timeoutMs);
            // Staying until the other side hangs up lets it read the line first. Each wait has its
            // own limit, so 2000 ms can add up to 6 s.
            socket.waitForDisconnected(timeoutMs);
            return false;
        }
    }
    QLocalServer::removeServer(name);  // left by an instance that did not end cleanly
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    return server_.listen(name);
}

}  // namespace orvane::app
