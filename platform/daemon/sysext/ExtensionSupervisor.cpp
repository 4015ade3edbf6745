// The running system extensions: start, stop, restart and retirement after a deactivation.
#include "ExtensionSupervisor.h"

namespace hostosd::sysext {

// Keeps the processes of installed extensions in two maps by identifier: running_ for supervised
// copies and retiring_ for deactivated ones whose camera is still streamed. startInstalled and
// start fill the first, take hands a process out of it, and retireWhenIdle puts one into the
// second until its camera is idle. An entry owns its process, so erasing or replacing the entry
// stops the process. Restarts and peer checks look in running_ alone, so a retiring copy is
// neither restarted nor recognised.
ExtensionSupervisor::ExtensionSupervisor(DaemonContext& context, const ExtensionStore& store,
                                         std::vector<std::string> environment,
                                         CameraInUse cameraInUse, WhenCameraIdle whenIdle)
    : context_(context),
      store_(store),
      environment_(std::move(environment)),
      cameraInUse_(std::move(cameraInUse)),
      whenIdle_(std::move(whenIdle)) {}

void ExtensionSupervisor::startInstalled() {
    for (const std::string& identifier : store_.installedIdentifiers()) {
        std::string why;
        const auto team = store_.teamOf(identifier);
        if (!team || !start(identifier, *team, why)) {
            context_.log("sysext: installed " + identifier + " not started: " + why);
        }
    }
}

bool ExtensionSupervisor::start(const std::string& identifier, const std::string& team,
                                std::string& why) {
    const auto facts = readBundle(store_.installedPath(identifier));
    if (!facts.executable) {
        why = "the installed copy names no executable";
        return false;
    }
    auto process = std::make_unique<ExtensionProcess>(context_, identifier, *facts.executable, team,
                                                      environment_);
    if (!process->start(why)) return false;
    // A process gets here only after it has started, so a failed start leaves an existing entry
    // untouched; on success the former process is destroyed.
    running_.insert_or_assign(identifier, std::move(process));
    return true;
}

bool ExtensionSupervisor::stop(const std::string& identifier) {
    const bool wasRunning = running_.erase(identifier) != 0;
    retiring_.erase(identifier);
    return wasRunning;
}

std::unique_ptr<ExtensionProcess> ExtensionSupervisor::take(const std::string& identifier) {
    std::unique_ptr<ExtensionProcess> process;
    if (const auto found = running_.find(identifier); found != running_.end()) {
        process = std::move(found->second);
        running_.erase(found);
    }
    return process;
}

bool ExtensionSupervisor::inUse(pid_t pid) const {
    // Without whenIdle_ no idle report would come to end a retirement, so nothing counts as in use
    // then.
    return pid != 0 && whenIdle_ && cameraInUse_ && cameraInUse_(pid);
}

void ExtensionSupervisor::retireWhenIdle(const std::string& identifier,
                                         std::unique_ptr<ExtensionProcess> process) {
    const pid_t pid = process ? process->pid() : 0;
    const std::uint64_t retirement = nextRetirement_++;
    // Entered before whenIdle_ is called, because that may run the callback at once and the
    // callback looks for this entry.
    retiring_.insert_or_assign(identifier, std::make_pair(retirement, std::move(process)));
    whenIdle_(pid, [this, identifier, retirement] {
        const auto found = retiring_.find(identifier);
        // If retirement 1 was replaced by retirement 2 of the same identifier, or removed by stop,
        // its late callback finds number 2 or nothing and must leave the map alone.
        if (found == retiring_.end() || found->second.first != retirement) return;
        retiring_.erase(found);  // stops it
        context_.log("sysext: deactivation of " + identifier +
                     " completed: the last client of its camera stopped");
    });
}

void ExtensionSupervisor::stopAll() {
    running_.clear();
    retiring_.clear();
}

void ExtensionSupervisor::restartOf(pid_t pid, const std::string& why) {
    for (auto& [identifier, process] : running_) {
        if (pid != 0 && process->pid() == pid) process->restart(why);
    }
}

bool ExtensionSupervisor::started(const Peer& peer) const {
    for (const auto& [identifier, process] : running_) {
        if (process->isPeer(peer)) return true;
    }
    return false;
}

}  // namespace hostosd::sysext
