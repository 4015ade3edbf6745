// Merging the V4L2 folder and the PipeWire registry into one camera list.
#include "app/capture/CameraList.h"

#include <map>
#include <set>

namespace orvane::capture {

// Keeps one merged list of cameras from two sources that change on their own: a device folder,
// scanned again when it changes, and PipeWire's nodes. Both paths end in rebuild(), which computes
// the whole list afresh and signals only a real difference. Losing PipeWire or failing to reach it
// starts a timer that tries again, while the folder's cameras stay listed. ready_ goes from false
// to true once and never back.
CameraList::CameraList(CameraListOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    settle_.setSingleShot(true);
    settle_.setInterval(options_.settle);
    connect(&settle_, &QTimer::timeout, this, &CameraList::rescanDevices);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        rescanDevices();
        // Starting a running timer begins its wait again, so a burst of changes ends in one late
        // rescan. That rescan does not start the timer itself.
        settle_.start();
    });
    watcher_.addPath(QString::fromStdString(options_.deviceFolder));

    reconnect_.setSingleShot(true);
    reconnect_.setInterval(options_.reconnect);
    connect(&reconnect_, &QTimer::timeout, this, &CameraList::connectPipeWire);
    connect(&pipeWire_, &PipeWireNodes::nodesChanged, this, &CameraList::rebuild);
    connect(&pipeWire_, &PipeWireNodes::syncedChanged, this, [this] {
        if (pipeWire_.synced() && !ready_) {
            ready_ = true;
            emit readyChanged();
        }
    });
    connect(&pipeWire_, &PipeWireNodes::lost, this, [this](const QString& why) {
        pipeWireProblem_ = "PipeWire went away: " + why;
        reconnect_.start();
    });

    devices_ = scanV4l2Devices(options_.deviceFolder, options_.probe);
    rebuild();
    if (options_.pipeWire) {
        connectPipeWire();
    } else {
        // No signal is needed: nothing can be connected to it before the constructor returns.
        ready_ = true;
    }
}

// PipeWire's thread stops with pipeWire_, without a last `changed`.
CameraList::~CameraList() = default;

void CameraList::rescanDevices() {
    // The folder may have been replaced (a test's, or /dev remounted): watch it again.
    if (watcher_.directories().isEmpty())
        watcher_.addPath(QString::fromStdString(options_.deviceFolder));
    auto devices = scanV4l2Devices(options_.deviceFolder, options_.probe);
    if (devices == devices_) return;
    devices_ = std::move(devices);
    rebuild();
}

void CameraList::connectPipeWire() {
    std::string why;
    if (pipeWire_.connectToDaemon(&why)) {
        pipeWireProblem_.clear();
        return;
    }
    pipeWireProblem_ = QString::fromStdString(why);
    reconnect_.start();
    if (!ready_) {
        ready_ = true;
        emit readyChanged();
    }
}

void CameraList::rebuild() {
    std::vector<Camera> cameras = devices_;
    std::set<std::string> paths;
    // Starting with the V4L2 paths makes pipeWireCamera drop nodes for devices already listed.
    for (const Camera& camera : devices_) paths.insert(camera.input.location);
    for (const auto& [id, properties] : pipeWire_.nodes()) {
        if (auto camera = pipeWireCamera(properties, paths)) {
            if (camera->input.format != kPipeWireFormat)
                paths.insert(camera->input.location);  // one node per device
            cameras.push_back(std::move(*camera));
        }
    }
    std::map<std::string, int> names;
    // Counted before any name is changed: of two cameras called "Cam", both get their key
    // appended, not just the second.
    for (const Camera& camera : cameras) ++names[camera.displayName];
    for (Camera& camera : cameras) {
        if (names[camera.displayName] < 2) continue;
        camera.displayName += " (" + camera.key + ")";
        camera.input.displayName = camera.displayName;
    }
    if (cameras == cameras_) return;
    cameras_ = std::move(cameras);
    emit changed();
}

}  // namespace orvane::capture
