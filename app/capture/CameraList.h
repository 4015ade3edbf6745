// The other cameras on the machine, for the application's source list: V4L2 capture devices and
// PipeWire video sources, kept current as devices are plugged and unplugged.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <string>
#include <vector>

#include "app/capture/Camera.h"
#include "app/capture/PipeWireNodes.h"
#include "app/capture/V4l2Devices.h"

namespace orvane::capture {

struct CameraListOptions {
    std::string deviceFolder = "/dev";  // where video<N> nodes appear
    V4l2Probe probe = queryV4l2Device;  // what a node is
    bool pipeWire = true;               // follow the PipeWire registry too
    // After a change in the device folder the folder is looked at again once more this much later:
    // a node that has just appeared may not be readable until udev has set its permissions.
    std::chrono::milliseconds settle = std::chrono::seconds(1);
    // While PipeWire does not answer (not started yet, restarting), how often to try again.
    std::chrono::milliseconds reconnect = std::chrono::seconds(2);
};

// Bound to the GUI thread (the thread that creates it): methods, signals and the watchers run
// there; PipeWire's events arrive through PipeWireNodes. The camera's own devices never appear.
// The V4L2 devices come first, in the order of their node numbers, then PipeWire's nodes in the
// order of their ids; a display name that several cameras share is followed by the key, so every
// entry reads differently. Nothing here opens a camera for reading.
class CameraList : public QObject {
    Q_OBJECT

  public:
    explicit CameraList(CameraListOptions options = {}, QObject* parent = nullptr);
    ~CameraList() override;

    const std::vector<Camera>& cameras() const { return cameras_; }
    // As findCamera over cameras(). The pointer stays valid until the next `changed`.
    const Camera* find(std::string_view name, std::string* why) const {
        return findCamera(cameras_, name, why);
    }
    // Yes once the first look at both kinds is complete (PipeWire's registry listed in full, or
    // PipeWire known not to answer): a name not found before this may yet turn up.
    bool ready() const { return ready_; }
    // Why PipeWire's video sources are missing, empty while connected.
    const QString& pipeWireProblem() const { return pipeWireProblem_; }

  public slots:
    // Looks at the device folder again now (also done whenever the folder changes).
    void rescanDevices();

  signals:
    void changed();  // cameras() differs from what it was at the last signal
    void readyChanged();

  private:
    void connectPipeWire();
    void rebuild();

    CameraListOptions options_;
    QFileSystemWatcher watcher_;
    QTimer settle_;
    QTimer reconnect_;
    PipeWireNodes pipeWire_;
    std::vector<Camera> devices_;
    std::vector<Camera> cameras_;
    QString pipeWireProblem_;
    bool ready_ = false;
};

}  // namespace orvane::capture
