// What the platform shows of the camera, read through its public camera and bundle interfaces.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>

namespace orvane::app {

struct PlatformSnapshot {
    bool daemonAnswers = false;
    bool cameraPublished = false;    // a device with the camera's identifier
    std::uint32_t deviceID = 0;      // the camera device, 0 when absent
    std::uint32_t sourceStream = 0;  // its output stream (what readers read), 0 when absent
    bool runningSomewhere = false;   // some client runs the camera
    // The installed extension's CFBundleShortVersionString; empty when none is installed.
    QString installedVersion;
    friend bool operator==(const PlatformSnapshot&, const PlatformSnapshot&) = default;
};

// One look, blocking on the platform daemon's answers (bounded by the platform's call timeout).
// Any thread.
PlatformSnapshot probePlatform();

// The folder the platform daemon keeps installed extensions in (its HOSTOS_STATE_DIR, or the
// default the daemon derives from the environment).
QString platformStateDir();

// Looks once a second on the thread it lives on (a thread of its own: a platform daemon that
// hangs holds up the calls) and reports each change.
class PlatformProbe : public QObject {
    Q_OBJECT
  public:
    explicit PlatformProbe(QObject* parent = nullptr);

  public slots:
    void start();
    // Looks at once (after the application changed something), and reports even when unchanged.
    void refresh();

  signals:
    void changed(const orvane::app::PlatformSnapshot& snapshot);

  private:
    void look(bool always);

    QTimer* timer_ = nullptr;
    PlatformSnapshot last_;
    bool first_ = true;
};

}  // namespace orvane::app

Q_DECLARE_METATYPE(orvane::app::PlatformSnapshot)
