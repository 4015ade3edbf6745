/*
 * Writes pictures from the chosen source through a pipe into a feedbridge child process, paced by
 * a timer, and reports how that goes. Changing the source, the idle picture or live changes what
 * is wanted, and reconcile() then opens the source and starts or ends the child. Ticks begin once
 * the child says it is ready, and its acknowledgements turn the state to Live or Idle. A failure
 * withdraws the wish behind it, so nothing is retried in a loop. No member is locked: calls belong
 * on the object's own thread.
 */
#include "app/core/StreamWorker.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "app/core/ErrorText.h"
#include "app/core/HeldPictureSource.h"
#include "app/core/PatternSource.h"
#if defined(ORVANE_HAVE_CAPTURE)
#include "app/capture/ScreenSource.h"
#include "app/core/PipeWirePictureSource.h"
#endif
#include "app/core/ToolLines.h"
#include "bridge/FrameStream.h"
#include "common/Geometry.h"
#include "frames/FrameOutput.h"

namespace orvane::app {

StreamWorker::StreamWorker(QString feedbridge, QObject* parent)
    : QObject(parent), feedbridge_(std::move(feedbridge)) {
    // Needed for these types to pass through queued connections between threads.
    qRegisterMetaType<SourceChoice>();
    qRegisterMetaType<State>();
}

StreamWorker::~StreamWorker() {
    closeInput();
    if (bridge_ != nullptr) {
        // Disconnected before the kill, or the end of the process would call onBridgeFinished() on
        // an object being destroyed.
        bridge_->disconnect(this);
        bridge_->kill();
        bridge_->waitForFinished(1000);
    }
}

// Returns the address of a member, and currentChoice_ is compared by that address. New contents in
// source_ or idle_ keep the address, so a setter that changes them must also drop current_ to have
// the source opened again. Live without a source wants nothing, not the idle picture.
const SourceChoice* StreamWorker::wanted() const {
    if (live_ && source_.kind != SourceChoice::Kind::None) return &source_;
    if (!live_ && !idleSuspended_ && idle_.kind != SourceChoice::Kind::None) return &idle_;
    return nullptr;
}

void StreamWorker::setLive(bool live) {
    live_ = live;
    // A deliberate switch gives an idle picture that failed earlier another try.
    idleSuspended_ = false;
    current_.reset();
    reconcile();
}

void StreamWorker::setSource(const SourceChoice& source) {
#if defined(ORVANE_HAVE_CAPTURE)
    // A PipeWire node keeps its connection through a change of framing: a portal's share could
    // not be opened again.
    SourceChoice reframed = source_;
    // The old choice with the new options: if that equals the new choice, only the framing
    // differs.
    reframed.options = source.options;
    if (live_ && current_ && currentChoice_ == &source_ && reframed == source) {
        if (auto* pipeWire = dynamic_cast<PipeWirePictureSource*>(current_.get())) {
            pipeWire->setOptions(source.options);
            source_ = source;
            return;
        }
    }
#endif
    source_ = source;
    // While not live, the new source is only remembered and the idle picture goes on undisturbed.
    if (live_) current_.reset();
    reconcile();
}

void StreamWorker::setIdleSource(const SourceChoice& source) {
    idle_ = source;
    idleSuspended_ = false;
    if (!live_) current_.reset();
    reconcile();
}

void StreamWorker::setFrozen(bool frozen) {
    frozen_ = frozen;
    // The picture written last stays in the frame output: it is written again, never copied.
    holding_ = frozen && sourceWritten_;
}

bool StreamWorker::openSource(const SourceChoice& choice, std::unique_ptr<PictureSource>* into,
                              QString* error) {
    switch (choice.kind) {
        case SourceChoice::Kind::Pattern:
            *into = std::make_unique<PatternSource>();
            return true;
        case SourceChoice::Kind::File: {
            *into = FilePictureSource::open(choice.path, choice.options, error);
            return *into != nullptr;
        }
        case SourceChoice::Kind::Live: {
            *into = FilePictureSource::openLive(choice.input, choice.name, choice.options, error);
            return *into != nullptr;
        }
        case SourceChoice::Kind::PipeWire:
#if defined(ORVANE_HAVE_CAPTURE)
            if (choice.input.format == capture::kScreenCastPortalFormat) {
                // take() empties the share, so opening the same choice a second time gets -1 and
                // ends in the message below.
                const int fd = choice.remote ? choice.remote->take() : -1;
                if (fd < 0) {
                    *error = QStringLiteral(
                        "The screen is no longer shared: press Start to share it again.");
                    return false;
                }
                *into = PipeWirePictureSource::openRemote(fd, choice.remote->node(), choice.name,
                                                          choice.options, error);
            } else {
                *into = PipeWirePictureSource::open(choice.input.location, choice.name,
                                                    choice.options, error);
            }
            return *into != nullptr;
#else
            *error = QStringLiteral("PipeWire is unavailable in this build.");
            return false;
#endif
        case SourceChoice::Kind::Held:
            // The source is given a span of exactly one frame, so a picture of another size is
            // refused before it could be read past its end.
            if (choice.picture.size() != qsizetype(orvane::kFrameBytes)) break;
            *into = std::make_unique<HeldPictureSource>(
                std::span(reinterpret_cast<const std::uint8_t*>(choice.picture.constData()),
                          orvane::kFrameBytes));
            return true;
        case SourceChoice::Kind::None:
            break;
    }
    *error = QStringLiteral("No source is chosen.");
    return false;
}

// `why` is a copy, so it outlives the source destroyed in the first line. The failed wish is
// withdrawn before reconcile(), which would otherwise open the same source again.
void StreamWorker::sourceFailed(bool live, QString why) {
    current_.reset();
    sourceWritten_ = false;
    if (live) {
        live_ = false;
    } else {
        idleSuspended_ = true;
    }
    emit failed(why, false);
    reconcile();
}

void StreamWorker::reconcile() {
    const SourceChoice* choice = wanted();
    if (choice == nullptr) {
        current_.reset();
        sourceWritten_ = false;
        endBridge();
        // While a child is still ending, the state is left to onBridgeFinished().
        if (bridge_ == nullptr) setState(State::Stopped);
        return;
    }
    if (!current_ || currentChoice_ != choice) {
        sourceWritten_ = false;
        QString error;
        if (!openSource(*choice, &current_, &error)) {
            sourceFailed(choice == &source_, error);
            return;
        }
        currentChoice_ = choice;
        // Frames of the previous source may still be in the pipe, so the new state waits for an
        // acknowledgement of this number or a later one.
        announceFrom_ = nextSequence();
    }
    if (bridge_ == nullptr || ending_) {
        if (bridge_ == nullptr) startBridge();
        // An ending feedbridge is waited for; its end starts the next one.
        return;
    }
}

void StreamWorker::startBridge() {
    bridge_ = new QProcess(this);
    bridge_->setProcessChannelMode(QProcess::SeparateChannels);
    bridge_->setStandardErrorFile(QProcess::nullDevice());
    connect(bridge_, &QProcess::readyReadStandardOutput, this, &StreamWorker::readLines);
    connect(bridge_, &QProcess::finished, this, &StreamWorker::onBridgeFinished);
    connect(bridge_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // QProcess emits no finished signal for a program that never started, so the end is
        // reported by hand, with the shell's code for a command not found.
        if (error == QProcess::FailedToStart) onBridgeFinished(127, QProcess::NormalExit);
    });
    ready_ = false;
    ending_ = false;
    splitter_ = {};
    bridgeError_.clear();
    writerPlaceTaken_ = false;
    // Replaces the number reconcile() has just set: the first acknowledgement of a new child
    // announces the state.
    announceFrom_ = 0;
    acks_.clear();
    setState(State::Starting);
    int pipe[2];
    // Close-on-exec keeps both ends out of the child. If it inherited the write end, it would
    // never see the end of its own input.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        bridge_->deleteLater();
        bridge_ = nullptr;
        // Both wishes are withdrawn, since neither picture can get through without a pipe.
        live_ = false;
        idleSuspended_ = true;
        setState(State::Stopped);
        emit failed(QStringLiteral("The system has no room for another pipe to the camera."),
                    false);
        return;
    }
    // A feedbridge that went makes writes fail with EPIPE, not end this process: the signal is
    // blocked on this thread, the one that writes.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    const int childInput = pipe[0];
    bridge_->setStandardInputFile(QProcess::nullDevice());
    // Runs in the child before the program is loaded and puts the pipe in place of the null
    // device. The copy made by dup2 does not carry close-on-exec, so it stays open.
    bridge_->setChildProcessModifier([childInput] { ::dup2(childInput, STDIN_FILENO); });
    bridge_->start(feedbridge_, {QStringLiteral("stream")}, QIODevice::ReadOnly);
    ::close(childInput);
    // With our copy of the read end closed, a child that has gone shows up as a failed write.
    input_ = pipe[1];
    ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
    // A pipe that holds a whole frame takes each one in a single write; where the system's limit
    // is lower (pipe-max-size for unprivileged users), the largest it allows.
    if (::fcntl(input_, F_SETPIPE_SZ, int(orvane::kFrameHeaderBytes + orvane::kFrameBytes)) < 0) {
        frames::enlargePipeToMaximum(input_);
    }
    output_ = std::make_unique<frames::FrameOutput>(frames::FrameOutput::Mode::Frames, input_,
                                                    nullptr, 0);
    // The new output has no written picture that could be repeated.
    sourceWritten_ = holding_ = false;
    // Its buffers are new, wherever they lie: the source paints all of the first one.
    if (current_) current_->invalidate();
    writable_ = new QSocketNotifier(input_, QSocketNotifier::Write, this);
    // A pipe with room is writable all the time, so the notifier stays off until writePending()
    // has something left to send.
    writable_->setEnabled(false);
    connect(writable_, &QSocketNotifier::activated, this, [this] {
        if (!writePending()) closeInput();
    });
    if (tick_ == nullptr) {
        tick_ = new QTimer(this);
        // Each tick sets the wait for the next one from the pacer, so the timer does not repeat by
        // itself.
        tick_->setSingleShot(true);
        tick_->setTimerType(Qt::PreciseTimer);
        connect(tick_, &QTimer::timeout, this, &StreamWorker::onTick);
        reportTimer_ = new QTimer(this);
        reportTimer_->setInterval(250);
        connect(reportTimer_, &QTimer::timeout, this, &StreamWorker::report);
    }
    reportTimer_->start();
}

void StreamWorker::endBridge() {
    if (bridge_ == nullptr || ending_) return;
    // Tells onBridgeFinished() that this end was asked for, and keeps a repeated call from setting
    // a second kill timer.
    ending_ = true;
    tick_->stop();
    // feedbridge ends at the end of its input: the camera's writer goes and the camera shows
    // black. A frame cut short by it is never shown: feedbridge takes whole frames only.
    closeInput();
    // The process is the timer's context, so the kill is dropped when the process object is
    // deleted first.
    QTimer::singleShot(1000, bridge_, [bridge = bridge_] { bridge->kill(); });
}

void StreamWorker::shutdown() {
    live_ = false;
    // Cleared before the wait, because waitForFinished() can run onBridgeFinished(), which starts
    // a new child if anything is still wanted.
    idle_ = {};
    current_.reset();
    endBridge();
    if (bridge_ != nullptr && !bridge_->waitForFinished(1000)) {
        bridge_->kill();
        bridge_->waitForFinished(1000);
    }
}

void StreamWorker::closeInput() {
    if (writable_ != nullptr) {
        writable_->setEnabled(false);
        writable_->deleteLater();  // it may be the caller
        writable_ = nullptr;
    }
    // Dropped before its descriptor is closed. The null and -1 left behind make a second
    // closeInput() harmless.
    output_.reset();  // pages the pipe still holds stay with it
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

// False means that the write failed and the input should be closed. True means that the frame is
// through or that the notifier will send the rest. Needs an open input.
bool StreamWorker::writePending() {
    while (output_->pending()) {
        // A pipe smaller than a frame: feedbridge empties it within a tick, so the rest is waited
        // for here, as a blocking write would (a round through the event loop per piece costs
        // more); a reader slower than that is left to the notifier.
        pollfd ready{input_, POLLOUT, 0};
        if (::poll(&ready, 1, 20) <= 0) {
            writable_->setEnabled(true);
            return true;
        }
        // EPIPE: feedbridge went; its end is reported when it is reaped.
        if (!output_->resume()) return false;
    }
    writable_->setEnabled(false);
    return true;
}

void StreamWorker::readLines() {
    for (const QByteArray& line : splitter_.feed(bridge_->readAllStandardOutput())) {
        const BridgeLine parsed = parseBridgeLine(line);
        switch (parsed.kind) {
            case BridgeLine::Kind::Ready:
                ready_ = true;
                // Paced from this moment, so the time the child took to start does not count as
                // missed ticks.
                pacer_.start(FramePacer::Clock::now());
                scheduleTick();
                reconcile();
                break;
            case BridgeLine::Kind::Ack:
                ++acknowledged_;
                acks_.add(FramePacer::Clock::now());
                // With announceFrom_ at 120, an acknowledgement of 119 still belongs to the time
                // before the change and leaves the state alone; 120 announces it, once.
                if (announceFrom_ && parsed.ack >= *announceFrom_ && currentChoice_ != nullptr) {
                    announceFrom_.reset();
                    setState(currentChoice_ == &source_ ? State::Live : State::Idle);
                }
                break;
            case BridgeLine::Kind::Error:
                bridgeError_ = bridgeErrorText(parsed.error);
                // The same error after the ready line is an ordinary failure. Both are kept here
                // and reported when the child ends.
                writerPlaceTaken_ = !ready_ && parsed.error == QLatin1String("CAMERA_IO_ERROR");
                break;
            case BridgeLine::Kind::Status:
            case BridgeLine::Kind::Unknown:
                break;
        }
    }
}

void StreamWorker::scheduleTick() {
    // Rounded up to whole milliseconds so that the tick does not come early: 12.2 ms waits 13. A
    // tick already due waits 0.
    const auto wait = pacer_.due() - FramePacer::Clock::now();
    tick_->start(int(std::max<std::int64_t>(
        0, std::int64_t(std::ceil(std::chrono::duration<double, std::milli>(wait).count())))));
}

void StreamWorker::onTick() {
    if (bridge_ == nullptr || ending_ || !ready_ || !output_) return;
    // The last frame is still on its way, so this tick is dropped and counted, and the source is
    // not asked for a picture.
    if (output_->pending()) {
        ++skipped_;
    } else if (current_) {
        bool written = false;
        if (holding_) {
            // While held, next() is not called on the source.
            written = output_->writeAgain();
        } else {
            // The source paints straight into the output's buffer, so there is no copy in between.
            if (!current_->next(output_->picture())) {
                sourceFailed(currentChoice_ == &source_, current_->error());
                return;
            }
            written = output_->write();
            sourceWritten_ = true;
        }
        // ending_ stays false here, so the child's end is reported as a failure. Until then the
        // ticks return early, because the output is gone.
        if (!written || !writePending()) closeInput();
    }
    pacer_.advance(FramePacer::Clock::now());
    scheduleTick();
}

void StreamWorker::onBridgeFinished(int exitCode, QProcess::ExitStatus status) {
    if (bridge_ == nullptr) return;
    // The child's last lines may hold the error that explains its end; they have to be read while
    // bridge_ still points to it.
    readLines();
    QProcess* ended = bridge_;
    // Cleared before anything below can reach reconcile(), which starts a child only when there is
    // none. The object is deleted later because its own signal may be running.
    bridge_ = nullptr;
    closeInput();
    ended->deleteLater();
    if (tick_ != nullptr) tick_->stop();
    if (reportTimer_ != nullptr) reportTimer_->stop();
    // Once we closed its input, how it ends is no news.
    const bool asked = ending_;
    ending_ = false;
    ready_ = false;
    // The timer has stopped, so the final counts are sent from here.
    report();
    if (!asked) {
        const QString why = !bridgeError_.isEmpty()
                                ? bridgeError_
                                : toolEndText(QStringLiteral("The camera's bridge (feedbridge)"),
                                              exitCode, status == QProcess::CrashExit);
        // Without this, a child that fails at once would be started again and again. setLive() or
        // a new idle picture lifts the block on idling.
        live_ = false;
        idleSuspended_ = true;
        current_.reset();
        sourceWritten_ = false;
        setState(State::Stopped);
        emit failed(why, writerPlaceTaken_);
        return;
    }
    // Something may have become wanted while the child was ending: live switched off and on again
    // quickly has its source open already, and the next child starts here.
    if (wanted() == nullptr) {
        setState(State::Stopped);
    } else {
        reconcile();
    }
}

void StreamWorker::report() {
    emit statistics(acks_.perSecond(FramePacer::Clock::now()), acknowledged_, skipped_);
    const auto position = current_ ? current_->positionMicroseconds() : std::nullopt;
    const auto duration = current_ ? current_->durationMicroseconds() : std::nullopt;
    // Position and duration go out together or not at all: if either is unknown, both are -1.
    emit timeline(position && duration ? *position : -1, position && duration ? *duration : -1);
}

void StreamWorker::seek(qint64 microseconds) {
    if (current_) current_->seek(microseconds);
}

void StreamWorker::setState(State state) {
    // Callers may set the same state repeatedly; only a change is emitted, after state_ holds the
    // new value.
    if (state == state_) return;
    state_ = state;
    emit stateChanged(state);
}

}  // namespace orvane::app
