/*
 * Drives one QProcess, reused from run to run: its output passes through the splitter and leaves
 * as line(), and its end, or its failure to start, leaves as finished().
 */
#include "app/core/ToolRunner.h"

#include <QTimer>

namespace orvane::app {

ToolRunner::ToolRunner(QObject* parent) : QObject(parent) {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setStandardErrorFile(QProcess::nullDevice());
    connect(&process_, &QProcess::readyReadStandardOutput, this, &ToolRunner::readOutput);
    connect(&process_, &QProcess::finished, this, &ToolRunner::onFinished);
    // QProcess emits no finished() when the start fails, so it is reported here. Other errors are
    // left out, as a crash also brings finished() and would be told twice.
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) emit finished(127, false);
    });
}

ToolRunner::~ToolRunner() {
    // Disconnected first, so that the kill below cannot emit signals from an object being
    // destroyed.
    process_.disconnect(this);
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(1000);
    }
}

bool ToolRunner::start(const QString& program, const QStringList& arguments) {
    if (running()) return false;
    // Drops an unfinished line of the previous run.
    splitter_ = {};
    process_.setProcessEnvironment(environment_);
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.start(program, arguments, QIODevice::ReadOnly);
    return true;
}

void ToolRunner::terminate() {
    if (!running()) return;
    process_.terminate();
    QTimer::singleShot(2000, &process_, [this] {
        if (running()) process_.kill();
    });
}

void ToolRunner::readOutput() {
    for (const QByteArray& l : splitter_.feed(process_.readAllStandardOutput())) emit line(l);
}

void ToolRunner::onFinished(int exitCode, QProcess::ExitStatus status) {
    // Output may still be unread when the process ends; it must go out before finished().
    readOutput();
    if (!splitter_.tail().isEmpty()) emit line(splitter_.takeTail());
    emit finished(exitCode, status == QProcess::CrashExit);
}

}  // namespace orvane::app
