// Test support: a private, headless PipeWire session (daemon + session manager) for one test, and
// gst-launch-1.0 runs against it.
//
//   testsupport::PrivatePipeWire pw;                        // started and linking streams
//   auto publisher = testsupport::gstLaunch({"videotestsrc", "!", "pipewiresink", ...}, pw.env());
//   auto got = testsupport::captureFrames(pw.env(), "node-name", 30, pw.dir() + "/frames.raw");
//
// The constructor creates a fresh directory (mkdtemp, mode 0700) holding the session's private XDG
// folders (run/, state/, cache/, config/), starts pipewire with scripts/pipewire/pipewire.conf and
// wireplumber with scripts/pipewire/wireplumber, and returns once the daemon answers a client and
// the session manager has published its default metadata (from then on a stream that names a node
// in target.object gets linked to it, once waitForNode says the manager knows that node). It throws
// std::runtime_error, with the logs, when the session is not ready within 10 s. Both daemons are
// child Processes: they die with the test process. The destructor stops them and removes the
// directory. Not thread-safe: one test thread drives it.
//
// With desktop set it is the session a desktop gives its applications, as browsers need it (what
// `scripts/pipewire-session.sh start --desktop` starts): a private D-Bus session bus (run/bus,
// scripts/pipewire/dbus-session.conf), xdg-permission-store with the camera permission stored as
// granted for applications outside a sandbox (what a desktop's own dialog stores when the user
// allows the camera), PipeWire with the portal module (pipewire-desktop.conf), WirePlumber with
// portal access (wireplumber-desktop.conf) and xdg-desktop-portal, all child Processes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/Process.h"

namespace testsupport {

struct PrivatePipeWireOptions {
    bool desktop = false;
};

class PrivatePipeWire {
  public:
    explicit PrivatePipeWire(PrivatePipeWireOptions options = {});
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    // The session's folder; a test may put its own files there (removed with it).
    const std::string& dir() const { return dir_; }
    // The environment a client needs to reach this session: XDG_RUNTIME_DIR and
    // PIPEWIRE_RUNTIME_DIR (the socket folder), the private XDG_STATE_HOME, XDG_CACHE_HOME and
    // XDG_CONFIG_HOME, and PIPEWIRE_REMOTE naming the default socket; for a desktop session also
    // DBUS_SESSION_BUS_ADDRESS and XDG_DATA_HOME (where the permission store keeps its tables).
    Env env() const;

    // Stops the session manager, then the daemon (SIGTERM, SIGKILL after 5 s); in a desktop
    // session the portal first and the permission store and bus last. Clients see their
    // connection drop. No effect when stopped.
    void stop();
    // Starts it all again in the same folder (same socket path) and waits until ready, as the
    // constructor does. No effect when running.
    void start();
    // Yes while every daemon of the session runs.
    bool running();

    // Waits until the session manager can link streams to the node whose node.name is `name`
    // (true) or the bound passes. It refuses a reader whose target it does not know yet, even when
    // the daemon already has the node, and does not link that reader later; so tests wait for
    // this before they start a reader of a node that just appeared.
    bool waitForNode(std::string_view name,
                     std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // What both daemons have logged so far, over all their starts.
    std::string log() const;

  private:
    bool busHas(std::string_view name) const;

    PrivatePipeWireOptions options_;
    std::string dir_;
    std::unique_ptr<Process> bus_;              // desktop only
    std::unique_ptr<Process> permissionStore_;  // desktop only
    std::unique_ptr<Process> pipewire_;
    std::unique_ptr<Process> wireplumber_;
    std::unique_ptr<Process> portal_;  // desktop only
    std::string pastLog_;              // logs of daemons already stopped
};

// The absolute path of a program on PATH (then /usr/bin, /usr/sbin); empty when there is none.
std::string programPath(std::string_view name);

// Starts `gst-launch-1.0 -q <pipeline...>` (one argument per word, as a shell would split it)
// with env. For publishers that run until the test ends them.
std::unique_ptr<Process> gstLaunch(const std::vector<std::string>& pipeline, const Env& env);

struct GstRun {
    std::optional<ExitStatus> status;  // none when it did not end in time (it was killed)
    std::string output;                // its standard output and error
    bool ok() const { return status && status->exitedWith(0); }
};

// Reads `frames` frames from the node whose node.name (or object.serial) is `target`, converts
// them to BGRA and writes them, back to back, to `file`:
//   gst-launch-1.0 -q pipewiresrc target-object=<target> num-buffers=<frames>
//       ! videoconvert ! video/x-raw,format=BGRA ! filesink location=<file>
// Waits up to `bound` for it to end.
GstRun captureFrames(const Env& env, std::string_view target, int frames, const std::string& file,
                     std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace testsupport
