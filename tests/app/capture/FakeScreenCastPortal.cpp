// A screen-cast portal that grants (or cancels) without asking anyone, for the portal client's
// test.
#include "FakeScreenCastPortal.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTimer>
#include <cstdio>
#include <cstring>

namespace {

// One entry of the `streams` list in Start's results. The operators below put it on the bus as
// (ua{sv}), so the list as a whole is a(ua{sv}).
struct Stream {
    uint node = 0;
    QVariantMap properties;
};

struct Size {
    int width = 0;
    int height = 0;
};

}  // namespace

// Q_DECLARE_METATYPE specialises a Qt template and has to stand at global scope, which is why the
// unnamed namespace closes here and opens again below.
Q_DECLARE_METATYPE(Stream)
Q_DECLARE_METATYPE(Size)

namespace {

// The order of the fields is the wire format: number first, then the property map. The reading
// operator has to take them in the same order.
QDBusArgument& operator<<(QDBusArgument& out, const Stream& stream) {
    out.beginStructure();
    out << stream.node << stream.properties;
    out.endStructure();
    return out;
}
// This process only sends these types, but qDBusRegisterMetaType needs both directions, so the
// reading operators have to exist.
const QDBusArgument& operator>>(const QDBusArgument& in, Stream& stream) {
    in.beginStructure();
    in >> stream.node >> stream.properties;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const Size& size) {
    out.beginStructure();
    out << size.width << size.height;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Size& size) {
    in.beginStructure();
    in >> size.width >> size.height;
    in.endStructure();
    return in;
}

// Flushed line by line: stdout is a pipe under the tests, which wait for single lines while this
// process keeps running.
void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Answers for the portal's whole object tree by matching interface and member names. Request and
// session objects exist only as paths built from the caller's tokens. The public fields are set
// from the command line before the object is registered.
class Portal : public QDBusVirtualObject {
  public:
    uint node = 0;
    QString remote;
    // Used for Start alone; CreateSession and SelectSources report 0 whatever this says.
    uint answer = 0;
    uint sourceTypes = 1;
    uint cursorModes = 7;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        QDBusConnection bus = connection;
        // Turns the caller's unique name into a path element: ":1.42" loses its colon and becomes
        // "1_42".
        QString sender = message.service().mid(1);
        sender.replace('.', '_');
        const QString base = "/org/freedesktop/portal/desktop";
        const QString member = message.member();
        // A map inside a message arrives still marshalled, hence the cast. `at` is the position of
        // the options: 0 for CreateSession, 1 after SelectSources' session handle, 2 after Start's
        // session handle and parent window.
        const auto options = [&](int at) {
            return qdbus_cast<QVariantMap>(message.arguments().at(at).value<QDBusArgument>());
        };
        // Replies, then the request's Response, as the portal sends them.
        const auto respond = [&](const QVariantMap& given, uint response, QVariantMap results) {
            // With handle_token "t1" from ":1.42" the path ends in /request/1_42/t1. The caller
            // can work this out beforehand and so listen for Response before it makes the call.
            const QString request =
                base + "/request/" + sender + "/" + given.value("handle_token").toString();
            bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            QDBusMessage signal =
                QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
            signal << response << results;
            bus.send(signal);
        };

        if (message.interface() == "org.freedesktop.DBus.Properties" && member == "Get") {
            const QString name = message.arguments().at(1).toString();
            const uint value = name == "AvailableSourceTypes"   ? sourceTypes
                               : name == "AvailableCursorModes" ? cursorModes
                                                                : 5;
            // Get returns a variant, so the number is wrapped in QDBusVariant rather than sent as
            // a bare uint.
            bus.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        if (message.interface() == "org.freedesktop.portal.Session" && member == "Close") {
            // The path is printed because the tests look for it to see that a session was closed.
            say("Close " + message.path());
            bus.send(message.createReply());
            return true;
        }
        if (message.interface() != "org.freedesktop.portal.ScreenCast") return false;
        if (member == "CreateSession") {
            const QVariantMap given = options(0);
            session =
                base + "/session/" + sender + "/" + given.value("session_handle_token").toString();
            say("CreateSession");
            respond(given, 0, {{"session_handle", session}});
        } else if (member == "SelectSources") {
            const QVariantMap given = options(1);
            // An absent option prints as 0 or false, so cursor_mode=0 also stands for a client
            // that sent none.
            say(QString("SelectSources types=%1 multiple=%2 cursor_mode=%3")
                    .arg(given.value("types").toUInt())
                    .arg(given.value("multiple").toBool() ? "true" : "false")
                    .arg(given.value("cursor_mode").toUInt()));
            respond(given, 0, {});
        } else if (member == "Start") {
            say("Start");
            const QVariantMap stream{{"size", QVariant::fromValue(Size{64, 48})},
                                     {"source_type", 1u}};
            // The streams go out even when `answer` is not 0; a client has to judge by the
            // response code, not by the results.
            respond(options(2), answer,
                    {{"streams", QVariant::fromValue(QList<Stream>{{node, stream}})}});
        } else if (member == "OpenPipeWireRemote") {
            say("OpenPipeWireRemote");
            // This call has no request object: the connected socket comes back in the method reply
            // itself.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The zeroed address and the size less one keep the path terminated.
            std::strncpy(address.sun_path, remote.toUtf8().constData(),
                         sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                bus.send(message.createErrorReply(QDBusError::Failed, "no PipeWire"));
            } else {
                // QDBusUnixFileDescriptor holds a duplicate, so the close below ends only this
                // function's own descriptor.
                bus.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fd))));
            }
            ::close(fd);
        } else {
            return false;
        }
        return true;
    }

  private:
    QString session;
};

}  // namespace

namespace orvane::capture::test {

// Runs on the caller's QCoreApplication, which has to exist already. The types are registered
// first, since QtDBus cannot marshal them before that.
int runFakeScreenCastPortal(int argc, char** argv) {
    qDBusRegisterMetaType<Stream>();
    qDBusRegisterMetaType<QList<Stream>>();
    qDBusRegisterMetaType<Size>();
    Portal portal;
    // argv[1] is the switch that selected this mode, so name and value pairs start at 2. A last
    // name without a value is ignored, as are unknown names.
    for (int i = 2; i + 1 < argc; i += 2) {
        const QString name = argv[i], value = argv[i + 1];
        if (name == "--node") portal.node = value.toUInt();
        if (name == "--remote") portal.remote = value;
        if (name == "--answer") portal.answer = value.toUInt();
        if (name == "--source-types") portal.sourceTypes = value.toUInt();
        if (name == "--cursor-modes") portal.cursorModes = value.toUInt();
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    // SubPath brings in calls on paths below this one, such as Close on a session. The object is
    // registered before the name, so whoever sees the name finds the object behind it.
    if (!bus.registerVirtualObject("/org/freedesktop/portal/desktop", &portal,
                                   QDBusConnection::SubPath) ||
        !bus.registerService("org.freedesktop.portal.Desktop")) {
        std::fprintf(stderr, "cannot serve the portal: %s\n",
                     bus.lastError().message().toUtf8().constData());
        return 1;
    }
    // Printed only once object and name are both in place, as startFakePortal waits for this line
    // before a client may call.
    say("ready");
    return QCoreApplication::exec();
}

}  // namespace orvane::capture::test
