// The video sources in the PipeWire registry, followed as they come and go, and which of them the
// camera list offers.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/capture/Camera.h"

namespace orvane::capture {

// Bound to the thread that creates it (the GUI thread): its methods are called and its signals
// emitted there. PipeWire's own loop runs on a thread of its own while connected; registry events
// are copied there into an inbox (a mutex-guarded queue whose eventfd this thread's event loop
// watches), so nodes() changes only between events of this thread. The hand-over uses no Qt
// cross-thread call, whose locks the thread sanitizer cannot see in Qt's uninstrumented library.
// Destroying it or disconnectFromDaemon() stops PipeWire's thread first: afterwards nothing of the
// old connection reaches this object.
class PipeWireNodes : public QObject {
    Q_OBJECT

  public:
    using Properties = std::map<std::string, std::string>;

    explicit PipeWireNodes(QObject* parent = nullptr);
    ~PipeWireNodes() override;

    // Connects to the PipeWire daemon that the environment names (PIPEWIRE_REMOTE, else
    // pipewire-0 in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR). False, with the reason in *why, when
    // no daemon answers. True at once when already connected.
    bool connectToDaemon(std::string* why);
    // Drops the connection and forgets its nodes (nodesChanged when there were some).
    void disconnectFromDaemon();
    bool connected() const { return connection_ != nullptr; }
    // Yes once the registry's first listing after connecting has arrived in full.
    bool synced() const { return synced_; }

    // Nodes whose media.class is Video/Source (or a kind of it), by global id, with the properties
    // the registry gives for them.
    const std::map<std::uint32_t, Properties>& nodes() const { return nodes_; }

  signals:
    void nodesChanged();
    void syncedChanged();
    // The daemon went away (stopped, restarted); nodes() is empty and connected() false by then.
    void lost(const QString& why);

  private:
    struct Connection;  // the PipeWire objects, used on PipeWire's thread
    struct Inbox;       // what PipeWire's thread hands over

    void deliver();  // applies what the inbox holds

    std::unique_ptr<Inbox> inbox_;
    std::unique_ptr<QSocketNotifier> wake_;
    std::unique_ptr<Connection> connection_;
    std::uint64_t generation_ = 0;  // of the current connection; older events are stale
    bool synced_ = false;
    std::map<std::uint32_t, Properties> nodes_;
};

// The camera a registry node stands for, or none when it is the camera's own node or a V4L2
// device whose path is among `v4l2Paths` (the V4L2 list has it already). A node of PipeWire's V4L2
// monitor (object.path "v4l2:<device>") is opened as that device with libav; any other node, which
// only PipeWire can read, with PipeWireStream (format kPipeWireFormat).
std::optional<Camera> pipeWireCamera(const PipeWireNodes::Properties& properties,
                                     const std::set<std::string>& v4l2Paths);

}  // namespace orvane::capture
