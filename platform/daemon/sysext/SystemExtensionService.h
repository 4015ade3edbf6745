// The daemon's system-extension service: activation and deactivation requests (the
// protocol's system-extension range), the user's approval, the store of installed extensions
// and their processes.
//
// A request first passes its checks (RequestChecks.h has them in order, with the code each failure
// answers), on the service's own thread so that no file holds other clients up. An activation then
// waits for the user's approval when the team has none yet (hostos-approve, or the setting
// HOSTOS_AUTO_APPROVE=1), asks whether to replace an installed copy (Cancel -> 11), stages a copy
// in the store (HOSTOS_STATE_DIR) beside the installed one and checks it again, and only then puts
// it in place, starts it and keeps it running. docs/platform.md has the full list of codes.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "ExtensionStore.h"
#include "ExtensionSupervisor.h"
#include "RequestChecks.h"
#include "WorkQueue.h"
#include "daemon/Service.h"
#include "hostos_ipc/Messages.h"
#include "hostos_sysext/Wire.h"

namespace hostosd {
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
    bool restsOnCode(std::uint32_t type) const override {
        return hostos::sysext_wire::restsOnCode(type);
    }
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

    bool submit(PeerId id, const hostos::sysext_wire::Submit& request);
    // Back on the loop with the checks' outcome: the failure answered, or the request goes on.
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
    bool replaceAnswer(PeerId id, ::sysext::ReplacementAction action);
    bool approve(PeerId id, const std::string& target);
    bool listState(PeerId id);

    void send(PeerId id, const hostos::sysext_wire::Body& body);
    void finish(PeerId id, ::sysext::RequestResult result);
    void fail(PeerId id, std::int64_t code, const std::string& what, const std::string& why);

    DaemonContext& context_;
    ExtensionStore store_;
    bool autoApprove_ = false;
    bool ready_ = false;
    std::map<PeerId, Pending> pending_;
    std::set<PeerId> answered_;    // peers whose one request has ended
    std::set<PeerId> checking_;    // requests whose checks run
    std::set<PeerId> installing_;  // requests whose copy is being staged and checked
    std::uint64_t installations_ = 0;
    ExtensionSupervisor extensions_;  // after the store, which it reads
    // Last: goes first, so that no job outlives what it uses.
    std::unique_ptr<WorkQueue> work_;
};

}  // namespace sysext
}  // namespace hostosd
