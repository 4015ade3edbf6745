// Runs one of the bundle's tools and hands on its standard output line by line.
#pragma once

#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "app/core/LineSplitter.h"

namespace orvane::app {

// One run at a time. Lines arrive as the tool flushes them, so an approval line shows while the
// tool still waits. Lives on the thread that created it; never blocks it.
class ToolRunner : public QObject {
    Q_OBJECT
  public:
    explicit ToolRunner(QObject* parent = nullptr);
    ~ToolRunner() override;

    void setEnvironment(const QProcessEnvironment& environment) { environment_ = environment; }
    // Starts `program` with `arguments`; false (and nothing emitted) while a run is under way.
    bool start(const QString& program, const QStringList& arguments);
    bool running() const { return process_.state() != QProcess::NotRunning; }
    // Ends the run (SIGTERM, then SIGKILL after a short grace); finished() follows.
    void terminate();

  signals:
    void line(const QByteArray& line);
    // After the last line. `crashed`: a signal ended it; exit code 127: it could not be started.
    // A last line without its line feed comes as a line first.
    void finished(int exitCode, bool crashed);

  private:
    void readOutput();
    void onFinished(int exitCode, QProcess::ExitStatus status);

    QProcess process_;
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
    LineSplitter splitter_;
};

}  // namespace orvane::app
