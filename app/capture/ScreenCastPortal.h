// The desktop's screen-cast portal (org.freedesktop.portal.ScreenCast over the D-Bus session bus):
// how a Wayland session shares a monitor, as a PipeWire stream on a remote the portal hands out.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QSize>
#include <QString>
#include <cstdint>
#include <string>

namespace orvane::capture {

// Bound to the thread that creates it (the GUI thread); every D-Bus call is asynchronous, so the
// window never waits on the portal (whose Start shows the desktop's own dialog and may take as long
// as the person takes). One session at a time: start() while one is being set up or runs does
// nothing. The session lives until stop(), the portal closing it, or destruction.
class ScreenCastPortal : public QObject {
    Q_OBJECT

  public:
    explicit ScreenCastPortal(QDBusConnection bus = QDBusConnection::sessionBus(),
                              QObject* parent = nullptr);
    ~ScreenCastPortal() override;

    // Why the portal cannot share a monitor on `bus` (no bus, no portal, no screen cast interface,
    // no monitor sharing), or empty when it can. Asks the bus and waits for its answer (bounded by
    // D-Bus's own timeout): call it once when listing sources, not per frame.
    static std::string unavailableReason(QDBusConnection bus = QDBusConnection::sessionBus());

    // Asks the portal for one monitor, the pointer drawn in. Ends in started() or failed().
    void start();
    // Closes the session (the portal stops the stream); no signal follows.
    void stop();
    bool active() const { return !session_.isEmpty(); }

  signals:
    // The person chose a monitor: read PipeWire node `node` on the remote `pipeWireFd`, which the
    // receiver owns from now on (PipeWireStream::open takes it). `size` may be empty when the
    // portal does not say.
    void started(int pipeWireFd, quint32 node, QSize size);
    // The person cancelled, or the portal refused or closed the session before it started; `why`
    // in words.
    void failed(const QString& why);
    // The portal ended a session that had started (the person stopped sharing).
    void closed();

  private slots:
    void onResponse(uint response, const QVariantMap& results);
    void onSessionClosed();

  private:
    enum class Step { Idle, ReadingCursorModes, CreatingSession, SelectingSources, Starting };

    // Calls `method` with `arguments` on the portal, its Response to come on a new request path.
    void request(Step step, const QString& method, QVariantList arguments, QVariantMap options);
    void fail(const QString& why);
    void openRemote(quint32 node, QSize size);
    void forgetRequest();

    QDBusConnection bus_;
    Step step_ = Step::Idle;
    QString requestPath_;  // the request whose Response is awaited
    QString session_;      // the session's object path, once created
    unsigned tokens_ = 0;
    uint cursorModes_ = 0;  // AvailableCursorModes, read at start()
};

}  // namespace orvane::capture
