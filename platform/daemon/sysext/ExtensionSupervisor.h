// The installed system extensions that run: started from their installed copies, restarted when
// they die or lose their camera's connection, stopped, and kept on after a deactivation while a
// client still streams their camera.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ExtensionProcess.h"
#include "ExtensionStore.h"
#include "daemon/Service.h"

namespace hostosd {

// Whether any client has started a stream of a camera that the process providerPid provides. The
// daemon's camera host answers it; without it no extension counts as in use.
using CameraInUse = std::function<bool(pid_t providerPid)>;
// Runs done once on the loop when no client has a stream of providerPid's cameras started any more
// (at once when none has now). The daemon's camera host answers it.
using WhenCameraIdle = std::function<void(pid_t providerPid, std::function<void()> done)>;

namespace sysext {

// Owned by the system-extension service, on the daemon's loop thread. At most one process runs per
// identifier, and one more may retire: deactivated while its camera was streamed, no longer
// installed, running until the last client stops.
class ExtensionSupervisor {
  public:
    // environment: what every extension process gets (NAME=value entries).
    ExtensionSupervisor(DaemonContext& context, const ExtensionStore& store,
                        std::vector<std::string> environment, CameraInUse cameraInUse,
                        WhenCameraIdle whenIdle);

    // Starts every installed extension, without a new activation or approval; logs those that
    // cannot start.
    void startInstalled();
    // Starts the installed copy of identifier, whose signature must be of team. False with why.
    bool start(const std::string& identifier, const std::string& team, std::string& why);
    // Stops the running copy of identifier and one that retires. True when a copy was running.
    bool stop(const std::string& identifier);
    // Takes the running copy of identifier out of the supervision (null when none runs); the caller
    // stops it by destroying it, or hands it to retireWhenIdle.
    std::unique_ptr<ExtensionProcess> take(const std::string& identifier);
    // Whether a client streams a camera of the process pid (never without the camera host's
    // answers, nor for pid 0).
    bool inUse(pid_t pid) const;
    // Keeps a deactivated copy running until its camera is idle, then stops it and logs that the
    // deactivation completed. A later retirement of the same identifier replaces this one.
    void retireWhenIdle(const std::string& identifier, std::unique_ptr<ExtensionProcess> process);
    // Stops every copy, running and retiring.
    void stopAll();

    // Restarts the extension that runs as pid, when this started it. Nothing for another process.
    void restartOf(pid_t pid, const std::string& why);
    // Whether the peer is the process of an extension this started and keeps running.
    bool started(const Peer& peer) const;

  private:
    DaemonContext& context_;
    const ExtensionStore& store_;
    std::vector<std::string> environment_;
    CameraInUse cameraInUse_;
    WhenCameraIdle whenIdle_;
    std::map<std::string, std::unique_ptr<ExtensionProcess>> running_;
    // The number tells a later retirement of the same identifier from this one.
    std::map<std::string, std::pair<std::uint64_t, std::unique_ptr<ExtensionProcess>>> retiring_;
    std::uint64_t nextRetirement_ = 1;
};

}  // namespace sysext
}  // namespace hostosd
