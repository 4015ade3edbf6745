// Streams pictures into the camera through the bundle's `feedbridge stream`, from a thread of its
// own.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

#include "app/core/FilePictureSource.h"
#include "app/core/FramePacer.h"
#include "app/core/LineSplitter.h"
#include "app/core/PictureSource.h"
#include "frames/FrameOutput.h"

namespace orvane::app {

class PipeWireRemote;

// What to stream.
struct SourceChoice {
    // PipeWire: a node that only PipeWire reaches, input.location being its node.name or
    // object.serial; or, with input.format the screen-cast portal's, the node on `remote`.
    enum class Kind { None, Pattern, File, Live, PipeWire, Held };
    Kind kind = Kind::None;
    QString path;               // File
    frames::InputSource input;  // Live: what libav opens (another camera, the screen); PipeWire
    QString name;               // Live, PipeWire: what the person sees
    PictureOptions options;     // File, Live, PipeWire
    QByteArray picture;         // Held: kFrameBytes of BGRA
    std::shared_ptr<PipeWireRemote> remote;  // PipeWire: the portal's share, once it granted it
    friend bool operator==(const SourceChoice& a, const SourceChoice& b) {
        return a.kind == b.kind && a.path == b.path && a.input.location == b.input.location &&
               a.input.format == b.input.format && a.input.options == b.input.options &&
               a.name == b.name && a.options == b.options && a.picture == b.picture &&
               a.remote == b.remote;
    }
};

// Lives on its own QThread; every slot is called through a queued connection, and the signals
// arrive queued on the receiver's thread. It writes one frame per 1/30 s tick (FramePacer), and
// only when the previous frame has left for the pipe, so a slow camera costs skipped ticks, never a
// growing backlog or a blocked thread. Writing starts after feedbridge's ready line.
//
// It streams the live source while live, else the idle source when one is set (the picture shown
// instead of black while stopped), else nothing: feedbridge is then ended by closing its input, so
// the camera goes back to black.
class StreamWorker : public QObject {
    Q_OBJECT
  public:
    enum class State { Stopped, Starting, Live, Idle };
    Q_ENUM(State)

    // `feedbridge`: the bundle's tool, by its full path.
    explicit StreamWorker(QString feedbridge, QObject* parent = nullptr);
    ~StreamWorker() override;

  public slots:
    void setLive(bool live);
    void setSource(const orvane::app::SourceChoice& source);
    void setIdleSource(const orvane::app::SourceChoice& source);  // Kind::None: black when stopped
    // Holds the picture shown now, written again every tick, until released.
    void setFrozen(bool frozen);
    // Moves the video being streamed to `microseconds` from its start.
    void seek(qint64 microseconds);
    // Ends feedbridge and waits (at most a second) until it has gone; for quitting.
    void shutdown();

  signals:
    void stateChanged(orvane::app::StreamWorker::State state);
    // Frames the camera acknowledged in the last second and in all, and ticks skipped because the
    // camera or the pipe was still busy with the frame before.
    void statistics(int acknowledgedPerSecond, quint64 acknowledged, quint64 skipped);
    // Streaming stopped for the reason given in words. `writerPlaceTaken`: feedbridge failed before
    // the camera took it as its writer with CAMERA_IO_ERROR (another program has the place).
    void failed(const QString& message, bool writerPlaceTaken);
    // Where the video being streamed is, and how long it lasts; -1 for both when the source has
    // no timeline (the test picture, a still, a camera).
    void timeline(qint64 positionMicroseconds, qint64 durationMicroseconds);

  private:
    void reconcile();
    // The source (the live one, or the idle picture) failed with `why`: it is dropped, the worker
    // says so and goes on without it.
    void sourceFailed(bool live, QString why);
    bool openSource(const SourceChoice& choice, std::unique_ptr<PictureSource>* into,
                    QString* error);
    void startBridge();
    void endBridge();
    void onTick();
    void scheduleTick();
    void readLines();
    // Hands over what is left of the frame under way; false when the pipe broke.
    bool writePending();
    std::uint64_t nextSequence() const { return output_ ? output_->nextSequence() : 0; }
    void closeInput();
    void onBridgeFinished(int exitCode, QProcess::ExitStatus status);
    void setState(State state);
    void report();
    const SourceChoice* wanted() const;

    QString feedbridge_;
    QProcess* bridge_ = nullptr;
    // feedbridge's standard input: a pipe of our own, non-blocking; -1 when closed. The sources
    // paint into output_'s buffers, whose pages the pipe takes (feedbridge's read is the only
    // copy); none while the input is closed.
    int input_ = -1;
    std::unique_ptr<frames::FrameOutput> output_;
    QSocketNotifier* writable_ = nullptr;
    bool ready_ = false;
    bool ending_ = false;  // we closed its input
    LineSplitter splitter_;
    QString bridgeError_;
    bool writerPlaceTaken_ = false;

    bool live_ = false;
    bool idleSuspended_ = false;  // after feedbridge failed, until the person acts again
    SourceChoice source_, idle_;
    std::unique_ptr<PictureSource> current_;
    const SourceChoice* currentChoice_ = nullptr;
    bool frozen_ = false;
    bool sourceWritten_ = false;  // output_ wrote a picture of current_ last
    bool holding_ = false;        // frozen: output_ writes the picture it wrote last again

    FramePacer pacer_;
    RateMeter acks_;
    QTimer* tick_ = nullptr;
    QTimer* reportTimer_ = nullptr;
    // The state is Live or Idle from the camera's acknowledgement of the first frame of the source
    // (its sequence), so that it says what the camera shows.
    std::optional<quint64> announceFrom_;
    quint64 acknowledged_ = 0;
    quint64 skipped_ = 0;
    State state_ = State::Stopped;
};

}  // namespace orvane::app

Q_DECLARE_METATYPE(orvane::app::SourceChoice)
