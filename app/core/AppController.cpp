/*
 * Runs the camera application behind its windows: it starts extmanager to install or remove the
 * camera, feeds a stream worker and a preview reader, and listens to a platform probe. What these
 * report arrives as signals, is noted in facts_, and updateSummary() turns it into the summary the
 * windows show. The worker and the probe live on threads of their own, so calls to them are posted
 * with QMetaObject::invokeMethod. An install or removal passes from pending_ to running_:
 * request() stops the readers and the writer, runPendingRequest() waits for them, and
 * onManagerFinished() ends it. For streaming, resolve() turns a location into a SourceChoice,
 * pushSource() hands it to the worker, and setLive() separately decides whether it goes out.
 */
#include "app/core/AppController.h"

#include <QDir>
#include <QFileInfo>
#include <functional>

#include "app/core/ErrorText.h"
#include "app/core/HeldPictureSource.h"
#include "app/core/ToolLines.h"
#include "common/Geometry.h"
#include "hostos/ns.h"

#if defined(ORVANE_HAVE_CAPTURE)
#include <QGuiApplication>
#include <QScreen>

#include "app/capture/CameraList.h"
#include "app/capture/ScreenCastPortal.h"
#include "app/capture/ScreenSource.h"
#include "app/core/PipeWirePictureSource.h"
#endif

namespace orvane::app {
namespace {

const QString kExtmanager = QStringLiteral("extmanager");
// What follows this prefix is the key looked up in the camera list: "camera:abc" asks for "abc".
const QString kCameraPrefix = QStringLiteral("camera:");
const QString kScreen = QStringLiteral("screen");

#if defined(ORVANE_HAVE_CAPTURE)
// `portalProblem`: asked only on Wayland (the portal's answer, or why it cannot share).
std::vector<capture::ScreenSource> screens(const std::function<std::string()>& portalProblem) {
    std::vector<capture::Monitor> monitors;
    // The cast is null when the program runs with a plain QCoreApplication; the monitor list then
    // stays empty.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        for (const QScreen* screen : QGuiApplication::screens()) {
            const QRect g = screen->geometry();
            const qreal ratio = screen->devicePixelRatio();
            // Qt gives the geometry in scaled units, so position and size are multiplied back to
            // device pixels: a width of 1920 at ratio 1.5 becomes 2880. int() drops a fraction.
            monitors.push_back({screen->name().toStdString(),
                                QRect(int(g.x() * ratio), int(g.y() * ratio),
                                      int(g.width() * ratio), int(g.height() * ratio))});
        }
    }
    const auto session = capture::DisplaySession::fromEnvironment();
    // The portal is asked only on Wayland; this application reads X11 screens through libav.
    return capture::screenSources(
        session, monitors,
        session.kind() == capture::DisplaySession::Kind::Wayland ? portalProblem() : std::string());
}
#endif
const QString kManagerName = QStringLiteral("The camera installer (extmanager)");

}  // namespace

// The saved settings are read before anything is pushed, signals are connected before their thread
// starts so that no early report is lost, and the sources are pushed last, when the worker exists.
AppController::AppController(QString toolDir, Settings& settings, QObject* parent)
    : QObject(parent), toolDir_(std::move(toolDir)), settings_(settings) {
    qRegisterMetaType<CameraSummary>();
    qRegisterMetaType<PictureOptions>();
    // The bundle is two folders above its Contents/MacOS.
    const auto bundle = ns::Bundle::bundleWithPath(
        QDir::cleanPath(toolDir_ + QStringLiteral("/../..")).toStdString());
    // Without a version in the bundle bundleVersion_ stays empty, and onSnapshot() then never
    // replaces an installed extension by itself.
    if (const auto version = bundle.infoDictionary().string("CFBundleShortVersionString")) {
        bundleVersion_ = QString::fromStdString(*version);
    }

    source_ = settings_.source();
    options_ = settings_.pictureOptions();
    idleEnabled_ = settings_.idlePictureEnabled();
    idlePicture_ = settings_.idlePicture();

    connect(&manager_, &ToolRunner::line, this, &AppController::onManagerLine);
    connect(&manager_, &ToolRunner::finished, this, &AppController::onManagerFinished);
    // Polls every 20 ms, but only between request(), which starts the timer, and the tick on which
    // runPendingRequest() finds everything stopped.
    quiesceTimer_.setInterval(20);
    connect(&quiesceTimer_, &QTimer::timeout, this, &AppController::runPendingRequest);

    // Created without a parent, because an object with one cannot be moved to another thread. The
    // finished signal deletes it instead, once its thread's event loop has ended.
    probe_ = new PlatformProbe;
    probe_->moveToThread(&probeThread_);
    connect(&probeThread_, &QThread::finished, probe_, &QObject::deleteLater);
    connect(&probeThread_, &QThread::started, probe_, &PlatformProbe::start);
    connect(probe_, &PlatformProbe::changed, this, &AppController::onSnapshot);
    probeThread_.setObjectName(QStringLiteral("platform probe"));
    probeThread_.start();

    worker_ = new StreamWorker(toolDir_ + QStringLiteral("/feedbridge"));
    worker_->moveToThread(&streamThread_);
    connect(&streamThread_, &QThread::finished, worker_, &QObject::deleteLater);
    connect(worker_, &StreamWorker::stateChanged, this, &AppController::onStreamState);
    connect(worker_, &StreamWorker::statistics, this,
            [this](int perSecond, quint64 acknowledged, quint64) {
                emit statisticsChanged(perSecond, acknowledged);
            });
    connect(worker_, &StreamWorker::timeline, this, &AppController::timelineChanged);
    connect(worker_, &StreamWorker::failed, this, [this](const QString& why, bool placeTaken) {
        // Read before live_ is cleared. A stream that had reached Live ends with the message
        // alone; one that had not also emits startFailed.
        const bool starting = live_ && !wentLive_;
        live_ = false;
        facts_.writerPlaceTaken = placeTaken;
        setMessage(why);
        updateSummary();
        endShare();  // a share is read once: the next start asks for another
        if (starting) emit startFailed(why);
        QMetaObject::invokeMethod(probe_, &PlatformProbe::refresh);
    });
    streamThread_.setObjectName(QStringLiteral("stream writer"));
    streamThread_.start(QThread::TimeCriticalPriority);

    connect(&preview_, &PreviewReader::frame, this, &AppController::previewFrame,
            Qt::QueuedConnection);
    // Queued, so the handler runs from the event loop and not inside the reader's own call.
    // Clearing previewDevice_ lets updatePreview() start a reader again on a later snapshot, and
    // the refresh asks the probe for a new look.
    connect(
        &preview_, &PreviewReader::ended, this,
        [this](const QString&) {
            previewDevice_ = 0;
            QMetaObject::invokeMethod(probe_, &PlatformProbe::refresh);
        },
        Qt::QueuedConnection);

#if defined(ORVANE_HAVE_CAPTURE)
    cameras_ = new capture::CameraList({}, this);
    connect(cameras_, &capture::CameraList::changed, this, [this] {
        emit sourcesChanged();
        pushSource();  // a camera chosen by name may have come (or gone)
    });
#endif
    // The worker gets both sources now, before any start, so that start() needs to send no more
    // than setLive(true).
    pushSource();
    pushIdleSource();
    updateSummary();
}

// A QThread must not be destroyed while it runs, so both threads are ended here unless shutdown()
// was called earlier.
AppController::~AppController() {
    shutdown();
}

#if defined(ORVANE_HAVE_CAPTURE)
// The optional tells "not asked yet" from an empty answer. The first answer is kept for the life
// of the controller, so a portal that changes later is not noticed.
std::string AppController::portalProblem() const {
    if (!portalProblem_) portalProblem_ = capture::ScreenCastPortal::unavailableReason();
    return *portalProblem_;
}

// The kind alone is not enough: resolve() also gives PipeWire to inputs of kPipeWireFormat, which
// start without a share.
bool AppController::needsShare(const SourceChoice& choice) {
    return choice.kind == SourceChoice::Kind::PipeWire &&
           choice.input.format == capture::kScreenCastPortalFormat;
}

// The portal object is made on first use and kept, so its signals are connected once. Its answer
// comes later through them: started leads back into start(), failed ends the attempt with a
// message.
void AppController::askPortal() {
    if (portal_ == nullptr) {
        portal_ = new capture::ScreenCastPortal(QDBusConnection::sessionBus(), this);
        connect(portal_, &capture::ScreenCastPortal::started, this,
                [this](int fd, quint32 node, QSize) {
                    // The descriptor goes into a PipeWireRemote before the check below, so an
                    // answer that comes after stop() drops that object when the handler returns.
                    auto share = std::make_shared<PipeWireRemote>(fd, node);
                    if (!std::exchange(sharePending_, false)) return;  // stopped meanwhile
                    // share_ has to be set before both calls: resolve() copies it into the choice
                    // that pushSource() sends, and start() would open the dialog again without it.
                    share_ = std::move(share);
                    pushSource();
                    start();
                });
        connect(portal_, &capture::ScreenCastPortal::failed, this, [this](const QString& why) {
            if (!std::exchange(sharePending_, false)) return;
            const QString sentence = QStringLiteral("The screen was not shared (%1).").arg(why);
            setMessage(sentence);
            emit startFailed(sentence);
        });
        connect(portal_, &capture::ScreenCastPortal::closed, this, [this] {
            // Without a share there is no stream of the portal's to stop, so the signal is
            // ignored.
            if (!share_) return;
            stop();
            setMessage(QStringLiteral("The screen is no longer shared."));
        });
    }
    // Set before the portal starts, because the handlers above take an answer without it as one
    // that came too late.
    sharePending_ = true;
    setMessage(QStringLiteral("Choose what to share in the desktop’s dialog…"));
    portal_->start();
}
#endif

// Does nothing when no share is held or awaited, so callers need not check. The pending mark goes
// first, which makes a late answer from the dialog void; the last push lets resolve() build the
// choice anew without the share.
void AppController::endShare() {
#if defined(ORVANE_HAVE_CAPTURE)
    if (!share_ && !sharePending_) return;
    sharePending_ = false;
    if (portal_ != nullptr) portal_->stop();
    share_.reset();
    pushSource();
#endif
}

// Decides by the form of the location: the test pattern by its exact name, screens and cameras by
// their prefix, and anything else as a file path. Files are not opened here, so a path to a
// missing file still resolves. `why` is written only on the failing paths and must not be null.
SourceChoice AppController::resolve(const QString& location, QString* why) const {
    SourceChoice choice;
    choice.options = options_;
    if (location == QLatin1String("test-pattern")) {
        choice.kind = SourceChoice::Kind::Pattern;
        return choice;
    }
    // The colon is part of the test, so "screen:DP-1" is a screen while a file named
    // "screenshot.png" stays a file.
    const bool screen = location == kScreen || location.startsWith(kScreen + QLatin1Char(':'));
    if (!location.startsWith(kCameraPrefix) && !screen) {
        choice.kind = SourceChoice::Kind::File;
        choice.path = location;
        return choice;
    }
#if defined(ORVANE_HAVE_CAPTURE)
    // Fills the choice from a capture input. Two formats go through PipeWire, the others are Live;
    // only the portal's format carries share_, which is null until the person has chosen what to
    // share.
    const auto live = [&](const capture::CaptureInput& input) {
        const bool pipeWire = input.format == capture::kPipeWireFormat ||
                              input.format == capture::kScreenCastPortalFormat;
        choice.kind = pipeWire ? SourceChoice::Kind::PipeWire : SourceChoice::Kind::Live;
        if (input.format == capture::kScreenCastPortalFormat) choice.remote = share_;
        choice.input = {input.location, input.format, input.options};
        choice.name = QString::fromStdString(input.displayName);
    };
    if (screen) {
        // A source's key is the whole location, prefix included, so the strings are compared as
        // they are. If none matches, the message cuts off "screen:" (6 + 1 characters) and names
        // the rest.
        for (const auto& source : screens([this] { return portalProblem(); })) {
            if (QString::fromStdString(source.key) != location) continue;
            if (source.available()) {
                live(*source.input);
            } else {
                *why = QString::fromStdString(source.unavailable);
            }
            return choice;
        }
        *why =
            QStringLiteral("There is no screen “%1” here.").arg(location.mid(kScreen.size() + 1));
        return choice;
    }
    // The reason from find() is shown only once the list is ready; before that the camera may
    // simply not have been found yet. The list's changed signal calls pushSource(), which resolves
    // the name again.
    std::string reason;
    if (const capture::Camera* camera =
            cameras_->find(location.mid(kCameraPrefix.size()).toStdString(), &reason)) {
        live(camera->input);
    } else {
        *why = cameras_->ready() ? QString::fromStdString(reason)
                                 : QStringLiteral("Looking for the other cameras…");
    }
#else
    *why = screen ? QStringLiteral("The screen is unavailable in this build.")
                  : QStringLiteral("Other cameras are unavailable in this build.");
#endif
    return choice;
}

// Resolves the location in full and keeps only whether it gave a kind, so a source counts as
// available here exactly when start() would accept it.
bool AppController::sourceAvailable(const QString& location, QString* why) const {
    return resolve(location, why).kind != SourceChoice::Kind::None;
}

QList<SourceEntry> AppController::sourceEntries() const {
    QList<SourceEntry> entries{
        {QStringLiteral("test-pattern"), QStringLiteral("Test picture"), true, {}},
        {QStringLiteral("file"), QStringLiteral("Picture or video file"), true, {}}};
#if defined(ORVANE_HAVE_CAPTURE)
    for (const capture::Camera& camera : cameras_->cameras()) {
        entries.append({kCameraPrefix + QString::fromStdString(camera.key),
                        QString::fromStdString(camera.displayName),
                        true,
                        {}});
    }
    // Keeps a camera row in the list when there is none, disabled and with its reason. Its
    // location is the bare prefix, without a key.
    if (cameras_->cameras().empty()) {
        entries.append({kCameraPrefix, QStringLiteral("Another camera (none found)"), false,
                        QStringLiteral("No other camera is plugged in.")});
    }
    // Unlike the cameras, screens are listed even when they cannot be shared, each with its own
    // reason.
    for (const auto& source : screens([this] { return portalProblem(); })) {
        entries.append({QString::fromStdString(source.key),
                        QString::fromStdString(source.displayName), source.available(),
                        QString::fromStdString(source.unavailable)});
    }
#else
    entries.append({kCameraPrefix, QStringLiteral("Another camera (unavailable)"), false,
                    QStringLiteral("Other cameras are unavailable in this build.")});
    entries.append({kScreen, QStringLiteral("Screen (unavailable)"), false,
                    QStringLiteral("The screen is unavailable in this build.")});
#endif
    return entries;
}

// The flag is set first, so that updatePreview() starts no new reader and a second call returns at
// once; the blocking call below would otherwise go to a worker whose thread has ended.
void AppController::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    preview_.stop();
    // Waits until the worker has finished its own shutdown, and only then is its event loop told
    // to quit. The call needs that loop running and must come from another thread, or it would
    // wait for itself.
    QMetaObject::invokeMethod(worker_, &StreamWorker::shutdown, Qt::BlockingQueuedConnection);
    streamThread_.quit();
    streamThread_.wait();
    probeThread_.quit();
    probeThread_.wait();
    manager_.terminate();
}

// ---- Install and Remove
// ---------------------------------------------------------------------------

void AppController::install() {
    request(Request::Activate);
}

void AppController::remove() {
    request(Request::Deactivate);
}

// Takes one request at a time and ignores a second while the first is pending or running. The
// facts change at once, so the summary shows the request before the tool has started.
void AppController::request(Request request) {
    if (running_ != Request::None || pending_ != Request::None) return;
    pending_ = request;
    facts_.request = request == Request::Activate ? CameraFacts::Request::Installing
                                                  : CameraFacts::Request::Removing;
    facts_.approvalRequired = false;
    setMessage({});
    updateSummary();
    // The preview and the stream are readers and a writer of the camera: both stop first, so that
    // the request does not wait for them.
    preview_.stop();
    // The idle source is cleared as well as the live one; with it the worker could go on to Idle
    // instead of Stopped, and runPendingRequest() would keep waiting.
    QMetaObject::invokeMethod(worker_, [w = worker_] {
        w->setLive(false);
        w->setIdleSource({});
    });
    live_ = false;
    quiesceTimer_.start();
}

// Called on each timer tick and returns until the preview has ended and the worker has reported
// Stopped. If both are done 50 ms after the request, the tick at about 60 ms starts the tool.
void AppController::runPendingRequest() {
    if (preview_.running() || streamState_ != StreamWorker::State::Stopped) return;
    quiesceTimer_.stop();
    running_ = std::exchange(pending_, Request::None);
    // Cleared for each run, so that onManagerFinished() can tell whether this run said how it
    // ended.
    managerFinalLine_ = false;
    manager_.start(toolDir_ + QLatin1Char('/') + kExtmanager,
                   {running_ == Request::Activate ? QStringLiteral("activate")
                                                  : QStringLiteral("deactivate")});
}

// The tool's line tells how far the work got but not which work it was, so running_ picks the
// words.
void AppController::onManagerLine(const QByteArray& line) {
    const ManagerLine parsed = parseManagerLine(line);
    switch (parsed.kind) {
        case ManagerLine::Kind::ApprovalRequired:
            facts_.approvalRequired = true;
            break;
        case ManagerLine::Kind::Completed:
            managerFinalLine_ = true;
            facts_.removalPending = false;
            setMessage(running_ == Request::Activate ? QStringLiteral("The camera is installed.")
                                                     : QStringLiteral("The camera was removed."));
            break;
        case ManagerLine::Kind::RebootRequired:
            managerFinalLine_ = true;
            // Only a removal is left pending. The mark goes when a snapshot no longer shows the
            // camera, or when a later run completes.
            facts_.removalPending = running_ == Request::Deactivate;
            setMessage(running_ == Request::Deactivate
                           ? QStringLiteral("The camera was removed; it goes away once the "
                                            "programs reading it stop.")
                           : QStringLiteral("The camera is installed; it takes effect later."));
            break;
        case ManagerLine::Kind::Failed:
            managerFinalLine_ = true;
            setMessage(managerFailureText(parsed));
            break;
        case ManagerLine::Kind::Inspect:
        case ManagerLine::Kind::Unknown:
            break;
    }
    updateSummary();
}

// The exit code is put into words only when no final line came, for example after a crash;
// otherwise the tool's own result stays on show.
void AppController::onManagerFinished(int exitCode, bool crashed) {
    if (!managerFinalLine_) setMessage(toolEndText(kManagerName, exitCode, crashed));
    // Has to be cleared before pushIdleSource(), which sends an empty choice while a request runs;
    // the idle picture would otherwise not come back.
    running_ = Request::None;
    facts_.request = CameraFacts::Request::None;
    facts_.approvalRequired = false;
    facts_.writerPlaceTaken = false;
    updateSummary();
    pushIdleSource();
    QMetaObject::invokeMethod(probe_, &PlatformProbe::refresh);
}

// ---- What the platform shows
// ----------------------------------------------------------------------

void AppController::onSnapshot(const PlatformSnapshot& snapshot) {
    // The order matters: facts first, then the summary, since start() below reads
    // summary_.canStart, and an automatic update last.
    snapshot_ = snapshot;
    facts_.daemonAnswers = snapshot.daemonAnswers;
    facts_.cameraPublished = snapshot.cameraPublished;
    if (!snapshot.cameraPublished) facts_.removalPending = false;
    updateSummary();
    updatePreview();
    // The mark is cleared before the call, because start() sets it again if the answer is still
    // missing.
    if (std::exchange(startWhenKnown_, false)) start();
    // An installed extension of another version than this bundle's is replaced, once per run.
    if (!autoUpdateTried_ && !snapshot.installedVersion.isEmpty() && !bundleVersion_.isEmpty() &&
        snapshot.installedVersion != bundleVersion_ && snapshot.daemonAnswers &&
        running_ == Request::None && pending_ == Request::None) {
        // Set before the request, so an update that fails is not tried again on every snapshot.
        // Versions are compared for difference, not order: a bundle at 1.2 also replaces an
        // installed 1.3.
        autoUpdateTried_ = true;
        setMessage(QStringLiteral("Updating the camera from version %1 to %2…")
                       .arg(snapshot.installedVersion, bundleVersion_));
        request(Request::Activate);
    }
}

// Brings the reader in line with the current state and may be called at any time, repeatedly. It
// is wanted only while shown, with the camera and its stream listed, and with no request under
// way, since a request waits for the reader to stop.
void AppController::updatePreview() {
    const bool wanted = previewVisible_ && snapshot_.cameraPublished &&
                        snapshot_.sourceStream != 0 && running_ == Request::None &&
                        pending_ == Request::None && !shutDown_;
    if (!wanted) {
        if (previewDevice_ != 0) preview_.stop();
        previewDevice_ = 0;
        return;
    }
    // A reader already running on this device is left alone; one that has ended is started again
    // even if the device is the same.
    if (previewDevice_ == snapshot_.deviceID && preview_.running()) return;
    previewDevice_ = snapshot_.deviceID;
    preview_.start(snapshot_.deviceID, snapshot_.sourceStream);
}

void AppController::setPreviewVisible(bool visible) {
    previewVisible_ = visible;
    updatePreview();
}

void AppController::setPreviewSize(QSize size) {
    preview_.setTargetSize(size);
}

// ---- Streaming
// ------------------------------------------------------------------------------------

void AppController::start() {
    // Tests whether there is an answer at all, not what it is. Before the first snapshot the start
    // is put off to onSnapshot(); a service known to be down goes on and fails at canStart.
    if (!facts_.daemonAnswers) {
        startWhenKnown_ = true;
        return;
    }
    QString why;
    const SourceChoice choice = resolve(source_, &why);
    if (choice.kind == SourceChoice::Kind::None) {
        setMessage(why);
        emit startFailed(why);
        return;
    }
    if (!summary_.canStart) {
        setMessage(facts_.cameraPublished ? summary_.detail
                                          : QStringLiteral("The camera is not installed: press "
                                                           "Install first."));
        emit startFailed(message_);
        return;
    }
#if defined(ORVANE_HAVE_CAPTURE)
    // The screen of a Wayland session is shared by the person, in the portal's dialog, for each
    // start; the stream starts once it is.
    if (needsShare(choice) && !share_) {
        // A second start while the dialog is open must not ask again. Once the person has chosen,
        // the portal's handler calls start() anew, this time with share_ set.
        if (!sharePending_) askPortal();
        return;
    }
#endif
    live_ = true;
    // Marks a new attempt: until onStreamState() sees Live, a failure counts as a failed start.
    wentLive_ = false;
    facts_.writerPlaceTaken = false;
    setMessage({});
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->setLive(true); });
    updateSummary();
}

// Clears only live_ here; the facts follow when the worker reports its new state. endShare() also
// calls off a dialog that is still open.
void AppController::stop() {
    live_ = false;
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->setLive(false); });
    endShare();
}

void AppController::setFrozen(bool frozen) {
    QMetaObject::invokeMethod(worker_, [w = worker_, frozen] { w->setFrozen(frozen); });
}

void AppController::seek(qint64 microseconds) {
    QMetaObject::invokeMethod(worker_, [w = worker_, microseconds] { w->seek(microseconds); });
}

// The choice is saved and announced even if it cannot be streamed now, so it stays selected. An
// old share is closed first, because it was given for the source before.
void AppController::setSource(const QString& location) {
    if (location == source_) return;
    source_ = location;
    settings_.setSource(location);
    emit sourceChanged(location);
    endShare();
    QString why;
    // A running stream is stopped here, so the camera does not go on showing the source that was
    // left.
    if (!sourceAvailable(location, &why)) {
        setMessage(why);
        stop();
        return;
    }
    pushSource();
}

void AppController::setPictureOptions(const PictureOptions& options) {
    if (options == options_) return;
    options_ = options;
    settings_.setPictureOptions(options);
    // The options are part of both choices, the source's and the idle still's, so both are built
    // again.
    pushSource();
    pushIdleSource();
}

// Sends the choice only when it differs from the last one sent, so a camera plugged in elsewhere
// does not disturb the stream. A location that does not resolve is sent as well; its reason is
// dropped here, as start() and setSource() report it.
void AppController::pushSource() {
    QString why;
    SourceChoice choice = resolve(source_, &why);
    if (choice == pushed_) return;
    pushed_ = choice;
    QMetaObject::invokeMethod(worker_, [w = worker_, choice] { w->setSource(choice); });
}

void AppController::setIdlePicture(bool enabled, const QString& path) {
    idleEnabled_ = enabled;
    idlePicture_ = path;
    settings_.setIdlePictureEnabled(enabled);
    settings_.setIdlePicture(path);
    pushIdleSource();
}

// Sends an empty choice, which takes the idle picture away, when it is turned off or a request is
// under way. Otherwise it sends the chosen still, or the paused card if there is none or it cannot
// be read.
void AppController::pushIdleSource() {
    SourceChoice choice;
    if (idleEnabled_ && running_ == Request::None && pending_ == Request::None) {
        std::vector<std::uint8_t> picture;
        if (!idlePicture_.isEmpty()) {
            QString error;
            if (auto still = FilePictureSource::open(idlePicture_, options_, &error)) {
                // next() fills the buffer it is given, so it must have a whole frame's size
                // beforehand. Emptying it on failure leads to the card below.
                picture.resize(orvane::kFrameBytes);
                if (!still->next(picture)) picture.clear();
            } else {
                setMessage(error);
            }
        }
        if (picture.empty()) picture = pausedCard();
        choice.kind = SourceChoice::Kind::Held;
        // QByteArray copies the bytes, so the choice outlives the local vector.
        choice.picture =
            QByteArray(reinterpret_cast<const char*>(picture.data()), qsizetype(picture.size()));
    }
    QMetaObject::invokeMethod(worker_, [w = worker_, choice] { w->setIdleSource(choice); });
}

void AppController::onStreamState(StreamWorker::State state) {
    streamState_ = state;
    switch (state) {
        case StreamWorker::State::Stopped:
            facts_.stream = CameraFacts::Stream::Stopped;
            break;
        case StreamWorker::State::Starting:
            facts_.stream = CameraFacts::Stream::Starting;
            break;
        case StreamWorker::State::Live:
            // Tells the failure handler that this start reached the camera; going Live also shows
            // that no other program holds the writer's place.
            wentLive_ = true;
            facts_.stream = CameraFacts::Stream::Live;
            facts_.writerPlaceTaken = false;
            break;
        case StreamWorker::State::Idle:
            facts_.stream = CameraFacts::Stream::Idle;
            break;
    }
    emit streamStateChanged(state);
    updateSummary();
}

void AppController::applyCommandLine(const CommandLine& line) {
    // The source comes first, so that the start uses it; without one the saved source is streamed.
    if (line.source) setSource(*line.source);
    if (line.start) start();
}

// Stores the text before emitting, so a slot that asks lastMessage() gets the new one. The same
// words twice in a row emit nothing.
void AppController::setMessage(const QString& message) {
    if (message == message_) return;
    message_ = message;
    emit messageChanged(message);
}

// Callers change facts_ first and then call this; it compares the whole summary, so facts that
// alter nothing visible emit no signal.
void AppController::updateSummary() {
    const CameraSummary next = summarize(facts_);
    if (next == summary_) return;
    summary_ = next;
    emit summaryChanged(summary_);
}

}  // namespace orvane::app
