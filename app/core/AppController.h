// The application without its windows: it owns the tool runs, the streaming worker, the preview
// and the platform probe, keeps the camera's state and turns what the person asks into tool runs.
#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <QThread>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>

#include "app/core/CameraState.h"
#include "app/core/CommandLine.h"
#include "app/core/PlatformProbe.h"
#include "app/core/PreviewReader.h"
#include "app/core/Settings.h"
#include "app/core/StreamWorker.h"
#include "app/core/ToolRunner.h"

namespace orvane::capture {
class CameraList;
class ScreenCastPortal;
}  // namespace orvane::capture

namespace orvane::app {

// One entry of the source list: what it streams and whether it can here.
struct SourceEntry {
    QString location;  // "test-pattern", "file", "camera:<key>", "screen", "screen:<monitor>"
    QString label;
    bool available = true;
    QString unavailable;  // why not, in words
};

// Lives on the GUI thread and never blocks it: tools run as child processes, the probe and the
// worker on threads of their own, the preview reads on its own thread.
class AppController : public QObject {
    Q_OBJECT
  public:
    // `toolDir`: the folder of extmanager and feedbridge (the bundle's Contents/MacOS).
    AppController(QString toolDir, Settings& settings, QObject* parent = nullptr);
    ~AppController() override;

    const CameraSummary& summary() const { return summary_; }
    StreamWorker::State streamState() const { return streamState_; }
    QString source() const { return source_; }
    PictureOptions pictureOptions() const { return options_; }
    bool idlePictureEnabled() const { return idleEnabled_; }
    QString idlePicture() const { return idlePicture_; }
    QString lastMessage() const { return message_; }
    // The bundle's version (its Info.plist) and the installed extension's.
    QString bundleVersion() const { return bundleVersion_; }
    QString installedVersion() const { return snapshot_.installedVersion; }

    // Whether a location can be streamed here: files and the test picture; other cameras and the
    // screen where the capture library finds them. Sets `why` when not.
    bool sourceAvailable(const QString& location, QString* why) const;
    // The list the window offers: the test picture, a file, the other cameras, the screen.
    QList<SourceEntry> sourceEntries() const;

  public slots:
    void install();
    void remove();
    void start();
    void stop();
    void setSource(const QString& location);
    void setPictureOptions(const orvane::app::PictureOptions& options);
    void setFrozen(bool frozen);
    void seek(qint64 microseconds);
    void setIdlePicture(bool enabled, const QString& path);
    // The preview reads only while it is shown.
    void setPreviewVisible(bool visible);
    void setPreviewSize(QSize size);
    void previewShown() { preview_.frameShown(); }
    void applyCommandLine(const orvane::app::CommandLine& line);
    // Stops streaming and the preview and waits (at most about a second) until feedbridge has
    // ended, so that the camera shows black at once.
    void shutdown();

  signals:
    void summaryChanged(const orvane::app::CameraSummary& summary);
    void streamStateChanged(orvane::app::StreamWorker::State state);
    void statisticsChanged(int acknowledgedPerSecond, quint64 acknowledged);
    // The last error or notice, in words; empty when cleared.
    void messageChanged(const QString& message);
    void previewFrame(const QImage& image);
    // The streamed video's position and length (-1 for both: no timeline).
    void timelineChanged(qint64 positionMicroseconds, qint64 durationMicroseconds);
    void sourceChanged(const QString& location);
    // sourceEntries() changed (a camera was plugged in or out).
    void sourcesChanged();
    // A start that did not reach the camera: the source cannot be read, the camera is not
    // installed or busy. After messageChanged with the same words.
    void startFailed(const QString& why);

  private:
    enum class Request { None, Activate, Deactivate };
    void request(Request request);
    void runPendingRequest();
    void onManagerLine(const QByteArray& line);
    void onManagerFinished(int exitCode, bool crashed);
    void onSnapshot(const PlatformSnapshot& snapshot);
    void onStreamState(StreamWorker::State state);
    void updateSummary();
    void updatePreview();
    void pushSource();
    // The choice for a location; Kind::None with `why` set when it cannot be streamed.
    SourceChoice resolve(const QString& location, QString* why) const;
    // The screen of a Wayland session: why the portal cannot share it (asked once), whether a
    // choice is the portal's, asking it (its answer starts the stream, or says why not), and
    // closing the share when streaming stops.
    std::string portalProblem() const;
    static bool needsShare(const SourceChoice& choice);
    void askPortal();
    void endShare();
    void pushIdleSource();
    void setMessage(const QString& message);

    QString toolDir_;
    Settings& settings_;
    QString bundleVersion_;
    CameraFacts facts_;
    CameraSummary summary_;
    PlatformSnapshot snapshot_;

    ToolRunner manager_;
    Request pending_ = Request::None;
    Request running_ = Request::None;
    bool managerFinalLine_ = false;
    bool autoUpdateTried_ = false;
    QTimer quiesceTimer_;

    QThread probeThread_;
    PlatformProbe* probe_ = nullptr;  // on probeThread_
    QThread streamThread_;
    StreamWorker* worker_ = nullptr;  // on streamThread_
    StreamWorker::State streamState_ = StreamWorker::State::Stopped;
    bool live_ = false;
    bool wentLive_ = false;  // since the last start

    PreviewReader preview_;
    bool previewVisible_ = false;
    std::uint32_t previewDevice_ = 0;

    QString source_;
    PictureOptions options_;
    bool idleEnabled_ = false;
    QString idlePicture_;
    QString message_;
    bool shutDown_ = false;
    bool startWhenKnown_ = false;                  // --start before the first look at the platform
    SourceChoice pushed_;                          // what the worker streams when live
    capture::CameraList* cameras_ = nullptr;       // when the capture library is built
    capture::ScreenCastPortal* portal_ = nullptr;  // once the screen was started on Wayland
    mutable std::optional<std::string> portalProblem_;
    std::shared_ptr<PipeWireRemote> share_;  // what the portal shared, for this start
    bool sharePending_ = false;              // the portal's dialog is up
};

}  // namespace orvane::app
