// The daemon's system-extension service: activation and deactivation requests (the
// protocol's system-extension range), the user's approval, the store of installed extensions
// and their processes.
//
// An activation checks, in this order, and answers with the first failure:
//   the requesting process (from the connection, never from its word): the code it ran at its
//   handshake is validly signed and carries com.apple.developer.system-extension.install = true ->
//   2 its executable lies in a bundle (B/Contents/MacOS/...)                               -> 3
//   B/Contents/Library/SystemExtensions/<identifier>.systemextension exists             -> 4
//   that bundle's Info.plist has a CFBundleIdentifier                                    -> 5
//   ... equal to the identifier, and a CFBundleExecutable file in Contents/MacOS        -> 9
//   the executable is validly signed (strict) as the identifier by the requester's team -> 8
// (all of it on the service's own thread, so that no file holds other clients up), then waits for
// the user's approval when the team has none yet (hostos-approve, or the setting
// HOSTOS_AUTO_APPROVE=1), asks whether to replace an installed copy (Cancel -> 11), installs a copy
// in the store (HOSTOS_STATE_DIR), starts it and keeps it running. docs/platform.md has the full
// list of codes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CodeCheck.h"
#include "ExtensionProcess.h"
#include "ExtensionStore.h"
#include "Service.h"
#include "WorkQueue.h"
#include "hostos_ipc/Messages.h"
#include "hostos_ipc/UniqueFd.h"
#include "hostos_sysext/Wire.h"

namespace hostosd {

// Whether any client has started a stream of a camera that the process providerPid provides. The
// daemon's camera host answers it; without it no extension counts as in use.
using CameraInUse = std::function<bool(pid_t providerPid)>;
// Runs done once on the loop when no client has a stream of providerPid's cameras started any more
// (at once when none has now). The daemon's camera host answers it.
using WhenCameraIdle = std::function<void(pid_t providerPid, std::function<void()> done)>;

namespace sysext {

// The service, made once at start-up. It starts every extension already installed (from the state
// folder, which outlives the runtime folder), without a new activation or approval.
//
// Deactivation: an extension whose camera no client streams is stopped and removed at once, and the
// request completes. One whose camera a client streams is removed from the store at once (a daemon
// restart does not start it again) but keeps running and serving the clients that stream it; it is
// stopped when the last of them stops, and the request answers that it completes later (the
// target system's "after a reboot"). Without the camera host's answers no extension counts as in
// use.
//
// Runs on the daemon's loop thread, like every service.
class SystemExtensionService final : public Service {
  public:
    SystemExtensionService(DaemonContext& context, CameraInUse cameraInUse,
                           WhenCameraIdle whenIdle);
    ~SystemExtensionService() override;

    std::string_view name() const override { return "system extensions"; }
    std::uint32_t firstType() const override { return ipc::proto::kSystemExtensionRange.first; }
    std::uint32_t lastType() const override { return ipc::proto::kSystemExtensionRange.last; }
    bool onMessage(PeerId peer, ipc::Message& message) override;
    void onPeerClosed(PeerId peer) override;
    void shutdown() override;
    // Restarts the extension that runs as pid, when this service started it: its camera's
    // connection to the daemon ended while the process may live on. Nothing for any other process.
    void restartExtensionOf(pid_t pid, const std::string& why);

    // Whether the peer is the process of an extension this service started and keeps running:
    // only those publish cameras.
    bool startedExtension(const Peer& peer) const;
    // False when the store could not be opened (its folder is not the user's own, or another
    // daemon holds it): the daemon must not serve then.
    bool ready() const { return ready_; }

  private:
    enum class Stage { AwaitingApproval, AwaitingReplaceAnswer };
    struct Pending {
        PeerId peer = 0;
        pid_t pid = 0;
        std::string identifier;
        std::string team;
        std::string source;  // the extension bundle inside the requester's application
        ::sysext::ExtensionProperties properties;
        Stage stage = Stage::AwaitingApproval;
    };

    // What the checks of a request need, taken from the connection when it came.
    struct CheckInput {
        bool activation = true;
        std::string identifier;
        pid_t pid = 0;
        hostos::ipc::UniqueFd executable;  // what the requester ran at its handshake
        hostos::ipc::UniqueFd process;     // its pidfd
    };
    // Their outcome: the first failure (code, why), or what the request goes on with.
    struct Checked {
        std::int64_t code = 0;
        std::string why;
        SigningFacts requester;
        std::string source;  // activation: the extension bundle inside the application
        ::sysext::ExtensionProperties properties;
    };

    bool submit(PeerId id, const hostos::sysext_wire::Submit& request);
    // Checks 1 to 5 (see the top of this file); any thread.
    static Checked checkRequest(const CheckInput& in);
    void checkedRequest(PeerId id, const CheckInput& in, const Checked& checked);
    void activate(PeerId id, const Peer& peer, const std::string& identifier,
                  const SigningFacts& requester, const std::string& source,
                  const ::sysext::ExtensionProperties& properties);
    void deactivate(PeerId id, const Peer& peer, const std::string& identifier,
                    const SigningFacts& requester);
    // After approval: the replacement question, or the installation at once.
    void proceed(Pending pending);
    void install(const Pending& pending);
    // After the staging job: a failure (code, why), or the staged copy to put in place and start.
    void installStaged(const Pending& pending, const std::string& staged, std::int64_t code,
                       std::string why);
    // Whether the bundle copy holds the identifier's executable, signed by the team (examined while
    // the kernel holds it at its first instruction). Any thread.
    static bool checkCopy(const std::string& bundle, const std::string& identifier,
                          const std::string& team, std::string& why);
    bool replaceAnswer(PeerId id, ::sysext::ReplacementAction action);
    bool approve(PeerId id, const std::string& target);
    bool listState(PeerId id);

    void startInstalled();
    bool startExtension(const std::string& identifier, const std::string& team, std::string& why);

    void send(PeerId id, const hostos::sysext_wire::Body& body);
    void finish(PeerId id, ::sysext::RequestResult result);
    void fail(PeerId id, std::int64_t code, const std::string& what, const std::string& why);

    DaemonContext& context_;
    CameraInUse cameraInUse_;
    WhenCameraIdle whenIdle_;
    ExtensionStore store_;
    bool autoApprove_ = false;
    bool ready_ = false;
    std::vector<std::string> environment_;  // what an extension process gets
    std::map<PeerId, Pending> pending_;
    std::set<PeerId> answered_;  // peers whose one request has ended
    std::map<std::string, std::unique_ptr<ExtensionProcess>> running_;
    // Deactivated while their camera was streamed: running until it is idle, no longer installed.
    // The number tells a later retirement of the same identifier from this one.
    std::map<std::string, std::pair<std::uint64_t, std::unique_ptr<ExtensionProcess>>> retiring_;
    std::uint64_t nextRetirement_ = 1;
    std::set<PeerId> checking_;    // requests whose checks run
    std::set<PeerId> installing_;  // requests whose copy is being staged and checked
    std::uint64_t installations_ = 0;
    // Last: goes first, so that no job outlives what it uses.
    std::unique_ptr<WorkQueue> work_;
};

}  // namespace sysext
}  // namespace hostosd
