// The system-extension service: takes each request through its checks, the user's approval and the
// replacement question, installs and removes extensions.
#include "SystemExtensionService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RequestChecks.h"

// Turns messages from connected peers into installed, replaced or removed system extensions. A
// submitted request is checked on a work queue, and the completion goes on to activate or
// deactivate. An activation may wait in pending_ for approval and then for the replacement answer,
// before install stages a copy on the queue and installStaged puts it in place. The sets
// checking_, installing_ and answered_, with pending_, hold each connection to one request. Queue
// jobs work on captured copies and staging names, and leave changes of the shared state to their
// completions.
extern char** environ;

namespace hostosd {

namespace sysext {

namespace {

using namespace hostos::sysext_wire;
using ::sysext::OSSystemExtensionErrorDomain;

// HOSTOS_STATE_DIR, else ${XDG_STATE_HOME:-$HOME/.local/state}/hostos: outside the runtime folder,
// so that installed extensions and approvals outlive a reboot.
std::string stateDirectory(const DaemonContext& context) {
    if (auto dir = context.setting("HOSTOS_STATE_DIR"); dir && !dir->empty()) return *dir;
    // A relative XDG_STATE_HOME is passed over: /srv/state gives /srv/state/hostos, while a plain
    // "state" falls through to HOME, where /home/u gives /home/u/.local/state/hostos.
    if (auto state = context.setting("XDG_STATE_HOME");
        state && !state->empty() && (*state)[0] == '/') {
        return *state + "/hostos";
    }
    if (auto home = context.setting("HOME"); home && !home->empty()) {
        return *home + "/.local/state/hostos";
    }
    // An empty result means that no setting names a folder; the constructor logs that and opens no
    // store.
    return {};
}

// The daemon's platform settings, with the runtime directory it actually uses. The folders that
// settings default to (the trust anchors under the configuration home, for one) follow HOME and the
// XDG homes, so an extension gets those too and sees the same defaults as the daemon.
std::vector<std::string> extensionEnvironment(const DaemonContext& context) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The inherited HOSTOS_RUNTIME_DIR is left out because the one in use is appended below;
        // with both, the environment would hold two entries of one name.
        const bool setting =
            text.starts_with("HOSTOS_") && !text.starts_with("HOSTOS_RUNTIME_DIR=");
        const bool home = text.starts_with("HOME=") || text.starts_with("XDG_CONFIG_HOME=") ||
                          text.starts_with("XDG_DATA_HOME=") || text.starts_with("XDG_STATE_HOME=");
        if (setting || home) environment.emplace_back(text);
    }
    environment.push_back("HOSTOS_RUNTIME_DIR=" + context.runtimeDir());
    return environment;
}

}  // namespace

// Approval is skipped only when HOSTOS_AUTO_APPROVE is exactly "1"; an unset variable or any other
// value leaves the question to the user. The installed extensions start last, once the store is
// open and its lock is held.
SystemExtensionService::SystemExtensionService(DaemonContext& context, CameraInUse cameraInUse,
                                               WhenCameraIdle whenIdle)
    : context_(context),
      store_(stateDirectory(context)),
      autoApprove_(context.setting("HOSTOS_AUTO_APPROVE").value_or("") == "1"),
      extensions_(context, store_, extensionEnvironment(context), std::move(cameraInUse),
                  std::move(whenIdle)),
      work_(std::make_unique<WorkQueue>(context)) {
    // Said once at the start, before any request (lines about requests begin with "sysext:").
    if (const std::string missing = missingTrustAnchors(); !missing.empty()) {
        context_.log(missing);
    } else {
        context_.log(trustAnchorSummary());
    }
    std::string why;
    if (store_.stateDir().empty()) {
        context_.log("sysext: no state folder: set HOSTOS_STATE_DIR, XDG_STATE_HOME or HOME");
        return;
    }
    ready_ = store_.open(why);
    // Logged whether or not the open succeeded, so a reason that comes with a success is reported
    // too.
    if (!why.empty()) context_.log("sysext: " + why);
    if (!ready_) return;
    context_.log("state folder " + store_.stateDir());
    extensions_.startInstalled();
}

// An earlier explicit shutdown does no harm: resetting an empty work_ and clearing empty maps do
// nothing.
SystemExtensionService::~SystemExtensionService() {
    shutdown();
}

bool SystemExtensionService::startedExtension(const Peer& peer) const {
    return extensions_.started(peer);
}

// The queue must end before the extensions stop, since a completion such as installStaged could
// otherwise start a process after stopAll. No request may be handled afterwards, because submit
// and install use work_ without testing it.
void SystemExtensionService::shutdown() {
    work_.reset();  // waits for a copy under way; no completion runs any more
    extensions_.stopAll();
}

void SystemExtensionService::restartExtensionOf(pid_t pid, const std::string& why) {
    extensions_.restartOf(pid, why);
}

// ---- Messages ----------------------------------------------------------------------------------

bool SystemExtensionService::onMessage(PeerId id, ipc::Message& message) {
    // No request of this service carries descriptors, so a message that does is refused with
    // false, as is one that does not decode.
    if (!message.fds.empty()) return false;
    const auto body =
        decode(message.type, std::string_view(reinterpret_cast<const char*>(message.payload.data()),
                                              message.payload.size()));
    if (!body) return false;
    if (const auto* request = std::get_if<Submit>(&*body)) return submit(id, *request);
    if (const auto* answer = std::get_if<ReplaceAnswer>(&*body)) {
        return replaceAnswer(id, answer->action);
    }
    if (const auto* approval = std::get_if<Approve>(&*body)) return approve(id, approval->target);
    if (std::holds_alternative<ListPending>(*body)) return listState(id);
    // A message only the service sends.
    return false;
}

// Only pending_ and answered_ are cleared here. The entries in checking_ and installing_ stay
// until the completion of their job removes them, and an installation already under way is carried
// through without its requester.
void SystemExtensionService::onPeerClosed(PeerId id) {
    if (const auto found = pending_.find(id); found != pending_.end()) {
        context_.log("sysext: request for " + found->second.identifier + " from pid " +
                     std::to_string(found->second.pid) + " dropped: the requester left");
        pending_.erase(found);
    }
    answered_.erase(id);
    // A request under check is answered to nobody; its completion sees the peer gone.
}

void SystemExtensionService::send(PeerId id, const Body& body) {
    ipc::Message message;
    message.type = typeOf(body);
    const std::string payload = encodePayload(body);
    message.payload.assign(payload.begin(), payload.end());
    context_.send(id, std::move(message));
}

// The successful end of a request, as fail is the other one: both send the answer, drop the
// waiting entry and mark the connection as answered.
void SystemExtensionService::finish(PeerId id, ::sysext::RequestResult result) {
    send(id, Finished{result});
    pending_.erase(id);
    // A peer that has left is not marked, because its onPeerClosed may have run already and
    // nothing would take the id out again.
    if (context_.peer(id) != nullptr) answered_.insert(id);
}

// Takes the id by value, so a caller may pass the key of the very pending_ entry that is erased
// here, as activate does.
void SystemExtensionService::fail(PeerId id, std::int64_t code, const std::string& what,
                                  const std::string& why) {
    context_.log("sysext: " + what + " failed with code " + std::to_string(code) + ": " + why);
    send(id, Failed{code, std::string(OSSystemExtensionErrorDomain)});
    pending_.erase(id);
    if (context_.peer(id) != nullptr) answered_.insert(id);
}

// ---- Requests ----------------------------------------------------------------------------------

bool SystemExtensionService::submit(PeerId id, const Submit& request) {
    // One request per connection.
    if (pending_.count(id) != 0 || checking_.count(id) != 0 || installing_.count(id) != 0 ||
        answered_.count(id) != 0) {
        // An id in any of the four containers has had its request, even when that one is finished
        // or failed; a second request needs a new connection.
        return false;
    }
    const Peer* peer = context_.peer(id);
    // The peer is gone, so there is nobody to answer and nothing is queued.
    if (peer == nullptr) return true;
    // The checks read and hash files of the requester's choosing: they run on the service's
    // thread, on what the requester ran at its handshake (never what its pid runs by now).
    auto input = std::make_shared<CheckInput>();
    // Everything the check needs is copied out of the peer now, because the peer can disappear
    // while the check runs.
    input->activation = request.kind == ::sysext::Request::Kind::Activation;
    input->identifier = request.identifier;
    input->pid = peer->pid;
    if (peer->executable >= 0)
        input->executable.reset(::fcntl(peer->executable, F_DUPFD_CLOEXEC, 3));
    // The descriptors are duplicated so that the check keeps its own when the connection closes.
    // F_DUPFD_CLOEXEC picks a number of at least 3, clear of the standard streams, and keeps the
    // duplicate out of programs executed later.
    if (peer->pidfd >= 0) input->process.reset(::fcntl(peer->pidfd, F_DUPFD_CLOEXEC, 3));
    checking_.insert(id);
    // The outer function runs checkRequest on the queue's thread and touches no service state; the
    // function it returns carries the outcome to checkedRequest. Both share input, so its
    // descriptors stay open until the last of them is gone.
    work_->post([this, id, input]() -> WorkQueue::Completion {
        auto checked = std::make_shared<Checked>(checkRequest(*input));
        return [this, id, input, checked] { checkedRequest(id, *input, *checked); };
    });
    return true;
}

void SystemExtensionService::checkedRequest(PeerId id, const CheckInput& in,
                                            const Checked& checked) {
    // Removed before any way out, including that of a vanished peer, since nothing else clears
    // this entry.
    checking_.erase(id);
    const std::string what = std::string(in.activation ? "activation" : "deactivation") + " of " +
                             in.identifier + " for pid " + std::to_string(in.pid);
    // Looked up again because the peer may have left during the check; a pointer kept from submit
    // could dangle.
    const Peer* peer = context_.peer(id);
    if (peer == nullptr) {
        context_.log("sysext: " + what + " dropped: the requester left");
        return;
    }
    if (checked.code != 0) {
        fail(id, checked.code, what, checked.why);
        return;
    }
    if (in.activation) {
        activate(id, *peer, in.identifier, checked.requester, checked.source, checked.properties);
    } else {
        deactivate(id, *peer, in.identifier, checked.requester);
    }
}

void SystemExtensionService::activate(PeerId id, const Peer& peer, const std::string& identifier,
                                      const SigningFacts& requester, const std::string& source,
                                      const ::sysext::ExtensionProperties& properties) {
    const std::string what = "activation of " + identifier + " for pid " + std::to_string(peer.pid);
    // A newer request for the same extension takes the place of one still waiting.
    for (auto it = pending_.begin(); it != pending_.end();) {
        // The successor is taken first because fail erases the entry that it points to.
        auto next = std::next(it);
        if (it->second.identifier == identifier) {
            // Applies to an entry waiting for approval as well as to one waiting for its
            // replacement answer. A request already in installing_ is no longer in pending_ and
            // runs on.
            fail(it->first, ::sysext::OSSystemExtensionErrorRequestSuperseded,
                 "activation of " + identifier + " for pid " + std::to_string(it->second.pid),
                 "a newer request from pid " + std::to_string(peer.pid));
        }
        it = next;
    }

    Pending pending{
        id, peer.pid, identifier, requester.team, source, properties, Stage::AwaitingApproval};
    // The approval belongs to the team, not to the extension: once a team is approved, its other
    // extensions pass here without a question.
    if (!autoApprove_ && !store_.isApproved(requester.team)) {
        context_.log("sysext: " + what + " waits for the user's approval of team " +
                     requester.team);
        send(id, NeedsApproval{});
        pending_.emplace(id, std::move(pending));
        return;
    }
    proceed(std::move(pending));
}

// Reached straight from activate or, after a wait, from approve. It takes the request by value,
// because its entry in pending_ is already gone or was never made.
void SystemExtensionService::proceed(Pending pending) {
    const PeerId id = pending.peer;
    if (store_.isInstalled(pending.identifier)) {
        // Read from the installed copy at this moment, so that the question compares the new
        // bundle with what is really in place.
        const auto existing = readBundle(store_.installedPath(pending.identifier)).properties;
        send(id, ReplaceQuestion{existing, pending.properties});
        pending.stage = Stage::AwaitingReplaceAnswer;
        pending_.insert_or_assign(id, std::move(pending));
        return;
    }
    install(pending);
}

bool SystemExtensionService::replaceAnswer(PeerId id, ::sysext::ReplacementAction action) {
    const auto found = pending_.find(id);
    // An answer counts only while its question is open; one that comes before the question, after
    // a supersession or a second time is refused.
    if (found == pending_.end() || found->second.stage != Stage::AwaitingReplaceAnswer) {
        return false;
    }
    // A copy, not a reference: both fail and install erase the entry from pending_, and install
    // goes on using the request after that.
    const Pending pending = found->second;
    // Any action other than Cancel goes on to the installation.
    if (action == ::sysext::ReplacementAction::Cancel) {
        fail(id, ::sysext::OSSystemExtensionErrorRequestCanceled,
             "activation of " + pending.identifier + " for pid " + std::to_string(pending.pid),
             "the requester kept the installed copy");
        return true;
    }
    install(pending);
    return true;
}

void SystemExtensionService::install(const Pending& pending) {
    // The new copy is made and checked beside the running one, on the service's own thread so that
    // no bundle holds other clients up; only a copy that passed replaces the running one, so that
    // a failure leaves the running camera as it was.
    pending_.erase(pending.peer);
    // Keeps the connection taken while the copy is made, now that its pending_ entry is gone;
    // otherwise submit would accept a second request from it.
    installing_.insert(pending.peer);
    // The counter grows with every installation, so two of the same extension under way at once,
    // say numbers 4 and 5, write to different staging folders.
    const std::string staged = ExtensionStore::stagingName(pending.identifier, ++installations_);
    work_->post([this, pending, staged]() -> WorkQueue::Completion {
        std::string why;
        std::int64_t code = 0;
        // The copy is checked only when staging succeeded, and code stays 0 only when both steps
        // passed; installStaged goes by that.
        if (!store_.stage(pending.source, staged, why)) {
            code = ::sysext::OSSystemExtensionErrorValidationFailed;
            why = "copying the bundle: " + why;
        } else if (!checkCopy(store_.stagedPath(staged), pending.identifier, pending.team, why)) {
            code = ::sysext::OSSystemExtensionErrorCodeSignatureInvalid;
            why = "the copy: " + why;
        }
        return [this, pending, staged, code, why] { installStaged(pending, staged, code, why); };
    });
}

// Swaps the checked copy in, in an order that can be undone: stop the old process, commit, start
// the new one, and only then give up the previous copy. The requester may have left by now; the
// installation is finished all the same.
void SystemExtensionService::installStaged(const Pending& pending, const std::string& staged,
                                           std::int64_t code, std::string why) {
    const std::string what =
        "activation of " + pending.identifier + " for pid " + std::to_string(pending.pid);
    installing_.erase(pending.peer);
    // Nothing has been stopped or replaced yet, so dropping the staged folder is all the undoing
    // needed.
    if (code != 0) {
        store_.dropStaged(staged);
        fail(pending.peer, code, what, why + "; the installed copy is unchanged");
        return;
    }
    // Read before commit, which records the new team; the rollback needs the old one to restore
    // and restart the previous copy.
    const auto previousTeam = store_.teamOf(pending.identifier);
    // Stops the running copy, and one that still served its last clients.
    const bool wasRunning = extensions_.stop(pending.identifier);
    // start runs only after a successful commit, because it launches from the installed path that
    // commit has just filled.
    if (!store_.commit(pending.identifier, staged, pending.team, why) ||
        !extensions_.start(pending.identifier, pending.team, why)) {
        std::string undo;
        // With an earlier installation, its copy and team are put back and it runs again only if
        // it ran before. With none, or when restoring fails, the identifier is removed, so that no
        // copy that failed to start stays installed. Reasons from the undoing go to undo, which
        // keeps the original failure in why.
        if (previousTeam && store_.restorePrevious(pending.identifier, *previousTeam, undo)) {
            if (wasRunning) extensions_.start(pending.identifier, *previousTeam, undo);
        } else {
            store_.remove(pending.identifier, undo);
        }
        store_.dropStaged(staged);
        fail(pending.peer, ::sysext::OSSystemExtensionErrorCodeSignatureInvalid, what,
             "the installed copy: " + why);
        return;
    }
    // The previous copy stays aside until the new one has started, because restorePrevious depends
    // on it up to that point.
    store_.keepCommitted(pending.identifier);
    context_.log("sysext: " + what + " completed");
    finish(pending.peer, ::sysext::OSSystemExtensionRequestCompleted);
}

void SystemExtensionService::deactivate(PeerId id, const Peer& peer, const std::string& identifier,
                                        const SigningFacts& requester) {
    const std::string what =
        "deactivation of " + identifier + " for pid " + std::to_string(peer.pid);
    const auto team = store_.teamOf(identifier);
    // No team also means a record that the store does not accept as its own; the requester gets
    // the same answer for both.
    if (!team) {
        fail(id, ::sysext::OSSystemExtensionErrorExtensionNotFound, what, "it is not installed");
        return;
    }
    // An empty team is refused by itself, so an ad hoc requester can remove nothing, whatever the
    // record says.
    if (requester.team.empty() || *team != requester.team) {
        fail(id, ::sysext::OSSystemExtensionErrorForbiddenBySystemPolicy, what,
             "it was installed for another team");
        return;
    }
    // A camera that a client streams keeps serving it; the extension goes when the last one stops.
    std::unique_ptr<ExtensionProcess> process = extensions_.take(identifier);
    // Pid 0 stands for no running process; inUse is false for it, so the removal of an extension
    // that does not run completes at once.
    const pid_t pid = process ? process->pid() : 0;
    const bool inUse = extensions_.inUse(pid);
    // Stopped before the bundle is removed, so that an idle extension does not run on without its
    // files.
    if (!inUse) process.reset();  // stops it
    std::string why;
    if (!store_.remove(identifier, why)) {
        fail(id, ::sysext::OSSystemExtensionErrorUnknown, what, why);
        return;
    }
    if (!inUse) {
        context_.log("sysext: " + what + " completed");
        finish(id, ::sysext::OSSystemExtensionRequestCompleted);
        return;
    }
    context_.log("sysext: " + what + " completes when the last client of its camera stops (pid " +
                 std::to_string(pid) + " keeps running until then)");
    // Answered before the retirement begins, since the camera may have gone idle meanwhile and
    // retireWhenIdle would then log the completion at once.
    finish(id, ::sysext::OSSystemExtensionRequestWillCompleteAfterReboot);
    extensions_.retireWhenIdle(identifier, std::move(process));
}

// ---- Approval ----------------------------------------------------------------------------------

bool SystemExtensionService::approve(PeerId id, const std::string& target) {
    const Peer* peer = context_.peer(id);
    // Only the user the daemon runs for gives approval.
    if (peer == nullptr || peer->uid != ::getuid()) return false;
    // The matches are collected first and continued later, because proceed can put an entry back
    // into pending_, which must not happen during this walk.
    std::vector<Pending> released;
    for (auto it = pending_.begin(); it != pending_.end();) {
        const Pending& p = it->second;
        if (p.stage == Stage::AwaitingApproval && (p.team == target || p.identifier == target)) {
            released.push_back(p);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    bool recorded = false;
    for (const Pending& p : released) {
        // An approval given by extension identifier is recorded for the team of the released
        // request, and several requests of one team record it repeatedly without effect on the
        // set.
        store_.approve(p.team);
        recorded = true;
    }
    // A team that nothing waits for yet is approved ahead (team identifiers have no dots).
    if (released.empty() && target.find('.') == std::string::npos) {
        // With nothing waiting, TEAM1 is recorded for later requests, while com.example.cam has
        // dots, counts as an extension identifier and records nothing.
        store_.approve(target);
        recorded = true;
    }
    context_.log("sysext: approval of " + target + " released " + std::to_string(released.size()) +
                 " request(s)");
    // Tells the approver how many requests were released before they go on: two matches give 2 and
    // true, an unmatched extension identifier 0 and false.
    send(id, ApproveResult{static_cast<std::int64_t>(released.size()), recorded});
    for (Pending& p : released) proceed(std::move(p));
    return true;
}

bool SystemExtensionService::listState(PeerId id) {
    const Peer* peer = context_.peer(id);
    // The same rule as for approve: only the daemon's own user sees who waits and which teams are
    // approved.
    if (peer == nullptr || peer->uid != ::getuid()) return false;
    PendingList list;
    for (const auto& [peerId, p] : pending_) {
        // Requests that wait for a replacement answer are left out, since that answer comes from
        // the requester and not from the user.
        if (p.stage == Stage::AwaitingApproval)
            list.pending.push_back({p.identifier, p.team, p.pid});
    }
    list.approvedTeams.assign(store_.approvedTeams().begin(), store_.approvedTeams().end());
    send(id, list);
    return true;
}

}  // namespace sysext
}  // namespace hostosd
