// The screen-cast portal's sequence: CreateSession, SelectSources, Start, OpenPipeWireRemote.
#include "app/capture/ScreenCastPortal.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

namespace orvane::capture {

namespace {

// Drives one portal session from start() to its closing signal through chained asynchronous calls.
// request() sends the calls that build the session; a method reply only confirms that a request
// exists, and the outcome comes later as a Response signal, on which onResponse() sends the next
// call. step_ names the answer being awaited, and handlers compare it before acting. session_ is
// filled by the first successful Response and makes the object active until stop() or the portal
// clears it. Errors pass through fail(), which tears everything down before it emits.
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// Both constants are single bits of the masks the portal publishes, so they are tested with & and
// never compared for equality.
constexpr uint kMonitor = 1;         // source type
constexpr uint kCursorEmbedded = 2;  // cursor mode

// Only builds the message, so that portalProperty() can send it blocking and start() can send it
// asynchronously.
QDBusMessage propertyCall(const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kInterface << name;
    return call;
}

// A property of the portal's screen-cast interface, waiting for it; none when it cannot be read.
std::optional<uint> portalProperty(QDBusConnection& bus, const QString& name, QString* error) {
    const QDBusMessage reply = bus.call(propertyCall(name));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        if (error) *error = reply.errorMessage();
        return std::nullopt;
    }
    // Get wraps its result in a D-Bus variant, so the argument is unwrapped to a QDBusVariant
    // first and to the number inside it second.
    return reply.arguments().at(0).value<QDBusVariant>().variant().toUInt();
}

}  // namespace

ScreenCastPortal::ScreenCastPortal(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

// Close is sent without waiting for an answer, and the pending watchers are children of this
// object, so no reply handler runs once it is gone.
ScreenCastPortal::~ScreenCastPortal() {
    stop();
}

std::string ScreenCastPortal::unavailableReason(QDBusConnection bus) {
    if (!bus.isConnected()) return "there is no D-Bus session bus to reach the screen-cast portal";
    QString error;
    const auto types = portalProperty(bus, QStringLiteral("AvailableSourceTypes"), &error);
    if (!types) {
        return "the desktop offers no screen-cast portal (" + error.toStdString() + ")";
    }
    // A mask of 3 passes (3 & 1 is 1), while a mask of 2 lacks the monitor bit and is reported
    // here.
    if (!(*types & kMonitor)) return "the desktop's screen-cast portal cannot share a monitor";
    return {};
}

void ScreenCastPortal::start() {
    // Both tests are needed: step_ is Idle again once a session has started, and session_ is still
    // empty while the first one is being created.
    if (step_ != Step::Idle || active()) return;
    // Which cursor modes the portal has decides what SelectSources may ask for.
    step_ = Step::ReadingCursorModes;
    auto* watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(propertyCall("AvailableCursorModes")), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answer) {
                answer->deleteLater();
                if (step_ != Step::ReadingCursorModes) return;  // stopped meanwhile
                QDBusPendingReply<QDBusVariant> reply = *answer;
                // An unreadable property is not fatal: 0 has no mode bits, so SelectSources later
                // goes out without a cursor_mode option.
                cursorModes_ = reply.isError() ? 0 : reply.value().variant().toUInt();
                // Session and request tokens draw on the same counter, so no number is used twice:
                // a first start() takes 1 here and CreateSession's request takes 2.
                const QString token = QStringLiteral("orvane_session_%1").arg(++tokens_);
                request(Step::CreatingSession, QStringLiteral("CreateSession"), {},
                        {{QStringLiteral("session_handle_token"), token}});
            });
}

void ScreenCastPortal::stop() {
    // Unsubscribing and resetting step_ come before the early return, because a setup can be under
    // way before any session exists.
    forgetRequest();
    step_ = Step::Idle;
    if (session_.isEmpty()) return;
    // Disconnected before Close is sent, so that ending the session ourselves does not come back
    // through onSessionClosed() as a signal to the receiver.
    bus_.disconnect(QString(), session_, kSession, QStringLiteral("Closed"), this,
                    SLOT(onSessionClosed()));
    bus_.asyncCall(
        QDBusMessage::createMethodCall(kService, session_, kSession, QStringLiteral("Close")));
    session_.clear();
}

void ScreenCastPortal::request(Step step, const QString& method, QVariantList arguments,
                               QVariantMap options) {
    // At most one request is listened to at a time; the previous subscription goes before
    // requestPath_ is overwritten, since its path is needed to disconnect it.
    forgetRequest();
    step_ = step;
    // The portal names the request after this connection and the token; listening before the
    // call means no Response can come first.
    const QString token = QStringLiteral("orvane_%1").arg(++tokens_);
    // The unique bus name loses its leading colon and its dots become underscores: ":1.42" with
    // token "orvane_2" gives "/org/freedesktop/portal/desktop/request/1_42/orvane_2".
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    requestPath_ = kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
    bus_.connect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this,
                 SLOT(onResponse(uint, QVariantMap)));
    // Must be the same token that ends requestPath_, or the Response would be sent on a path
    // nobody listens to.
    options.insert(QStringLiteral("handle_token"), token);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    arguments.append(options);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, step](QDBusPendingCallWatcher* answer) {
            answer->deleteLater();
            QDBusPendingReply<QDBusObjectPath> reply = *answer;
            // Also covers a Response handled before this reply: it has moved step_ on, and
            // requestPath_ may already belong to the next request.
            if (step_ != step) return;  // stopped meanwhile
            if (reply.isError()) {
                fail(QStringLiteral("the screen-cast portal refused: ") + reply.error().message());
            } else if (reply.value().path() != requestPath_) {
                // An older portal picks its own request path.
                forgetRequest();
                requestPath_ = reply.value().path();
                bus_.connect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this,
                             SLOT(onResponse(uint, QVariantMap)));
            }
        });
}

void ScreenCastPortal::forgetRequest() {
    if (requestPath_.isEmpty()) return;
    bus_.disconnect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this,
                    SLOT(onResponse(uint, QVariantMap)));
    requestPath_.clear();
}

void ScreenCastPortal::onResponse(uint response, const QVariantMap& results) {
    // Copied first because fail() and request() both change step_.
    const Step step = step_;
    // A request answers once, so its subscription ends here whatever the outcome.
    forgetRequest();
    if (response != 0) {
        fail(response == 1 ? QStringLiteral("screen sharing was cancelled")
                           : QStringLiteral("the screen-cast portal could not share the screen"));
        return;
    }
    switch (step) {
        case Step::Idle:
        case Step::ReadingCursorModes:
            return;
        case Step::CreatingSession: {
            // Becomes the argument of every later call and turns active() true; from here on
            // stop() has something to close.
            session_ = results.value(QStringLiteral("session_handle")).toString();
            if (session_.isEmpty()) {
                fail(QStringLiteral("the screen-cast portal made no session"));
                return;
            }
            bus_.connect(QString(), session_, kSession, QStringLiteral("Closed"), this,
                         SLOT(onSessionClosed()));
            QVariantMap options{{QStringLiteral("types"), kMonitor},
                                {QStringLiteral("multiple"), false}};
            // With modes 7 the test gives 2 and the pointer is asked for; with modes 1 it gives 0
            // and the option is left out, leaving the choice to the portal.
            if (cursorModes_ & kCursorEmbedded)
                options.insert(QStringLiteral("cursor_mode"), kCursorEmbedded);
            // The handle was read as a string, but the portal's methods take an object path, hence
            // the conversion.
            request(Step::SelectingSources, QStringLiteral("SelectSources"),
                    {QVariant::fromValue(QDBusObjectPath(session_))}, options);
            return;
        }
        case Step::SelectingSources:
            request(Step::Starting, QStringLiteral("Start"),
                    {QVariant::fromValue(QDBusObjectPath(session_)), QString()}, {});
            return;
        case Step::Starting: {
            // No further Response is due. Idle together with a set session_ is the state that
            // onSessionClosed() takes for a started session.
            step_ = Step::Idle;
            // streams: a(ua{sv}), the node and its properties; the first is the chosen monitor.
            const QDBusArgument streams =
                results.value(QStringLiteral("streams")).value<QDBusArgument>();
            // A separate flag marks the first stream, so that no node number has to serve as
            // "none".
            bool found = false;
            uint node = 0;
            QSize size;
            streams.beginArray();
            while (!streams.atEnd()) {
                uint id = 0;
                QVariantMap properties;
                streams.beginStructure();
                streams >> id >> properties;
                streams.endStructure();
                // Later entries are ignored, but only after being read in full: the loop ends when
                // the argument's read position reaches the end of the array.
                if (found) continue;
                found = true;
                node = id;
                const QVariant sizeValue = properties.value(QStringLiteral("size"));
                // The size is optional and arrives as a still-packed structure of two integers;
                // without it, `size` stays an empty QSize.
                if (sizeValue.canConvert<QDBusArgument>()) {
                    const QDBusArgument pair = sizeValue.value<QDBusArgument>();
                    int width = 0, height = 0;
                    pair.beginStructure();
                    pair >> width >> height;
                    pair.endStructure();
                    size = QSize(width, height);
                }
            }
            streams.endArray();
            if (!found) {
                fail(QStringLiteral("the screen-cast portal started no stream"));
                return;
            }
            openRemote(node, size);
            return;
        }
    }
}

void ScreenCastPortal::openRemote(quint32 node, QSize size) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("OpenPipeWireRemote"));
    call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    // step_ is already Idle here, so the session path serves as the mark instead: after stop() or
    // a restart session_ no longer equals this copy.
    const QString session = session_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, node, size, session](QDBusPendingCallWatcher* answer) {
                answer->deleteLater();
                QDBusPendingReply<QDBusUnixFileDescriptor> reply = *answer;
                if (session_ != session) return;  // stopped meanwhile
                if (reply.isError() || !reply.value().isValid()) {
                    fail(QStringLiteral("the screen-cast portal gave no PipeWire remote: ") +
                         reply.error().message());
                    return;
                }
                // The reply object closes its own descriptor when destroyed, so the receiver gets
                // a duplicate that outlives it. The duplicate is numbered 3 or higher, clear of
                // the standard streams, and is not inherited across exec.
                const int fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
                if (fd < 0) {
                    fail(QStringLiteral("cannot keep the portal's PipeWire remote"));
                    return;
                }
                emit started(fd, node, size);
            });
}

void ScreenCastPortal::fail(const QString& why) {
    // State is cleared before the signal, so a receiver may call start() again directly from its
    // failed() handler.
    stop();
    emit failed(why);
}

void ScreenCastPortal::onSessionClosed() {
    // Worked out before the fields below are reset, as it depends on both; session_ is also still
    // needed for the disconnect. No Close is sent, since the portal has already ended the session.
    const bool wasStarted = step_ == Step::Idle && active();
    bus_.disconnect(QString(), session_, kSession, QStringLiteral("Closed"), this,
                    SLOT(onSessionClosed()));
    session_.clear();
    forgetRequest();
    step_ = Step::Idle;
    if (wasStarted) {
        emit closed();
    } else {
        emit failed(QStringLiteral("the screen-cast portal closed the session"));
    }
}

}  // namespace orvane::capture
