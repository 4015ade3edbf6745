// One installed system extension kept running: started from its installed copy after its code
// signature was checked, restarted with a back-off whenever it dies, stopped on request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/Service.h"

namespace hostosd::sysext {

// Loop thread only; every callback it registers with the daemon is withdrawn by stop() and by its
// destructor.
class ExtensionProcess {
  public:
    // identifier and team: what the executable's signature must say (signing identifier equal to
    // the bundle identifier, and a team signature of that team).
    ExtensionProcess(DaemonContext& context, std::string identifier, std::string executable,
                     std::string team, std::vector<std::string> environment);
    ~ExtensionProcess();
    ExtensionProcess(const ExtensionProcess&) = delete;
    ExtensionProcess& operator=(const ExtensionProcess&) = delete;

    // Checks the executable while the kernel holds it at its first instruction and lets it run
    // only when the check passes. False, with why, when it cannot be started or fails the check.
    bool start(std::string& why);
    // Ends the process (SIGTERM, then SIGKILL after a grace period) and reaps it; no restart
    // follows.
    void stop();
    // Kills the running process (through its pidfd, so never another process that took its pid);
    // it is then restarted like after any death. Nothing while none runs.
    void restart(const std::string& why);
    // The running process, or 0 while none runs (between a death and its restart).
    pid_t pid() const { return pid_; }
    // Whether the peer is the very process this started (and still runs): the same pid while both
    // the daemon's pidfd of the child and the peer's are alive. The child is not reaped before its
    // exit is seen, so its number cannot stand for another process meanwhile.
    bool isPeer(const Peer& peer) const;

    // Restart delays: the first after a death, doubled on each death that follows soon after a
    // start, up to the maximum; a run of kSteadyRun or longer resets it.
    static constexpr std::chrono::milliseconds kFirstRestartDelay{100};
    static constexpr std::chrono::milliseconds kMaxRestartDelay{5000};
    static constexpr std::chrono::seconds kSteadyRun{10};

  private:
    void onExited();

    DaemonContext& context_;
    std::string identifier_;
    std::string executable_;
    std::string team_;
    std::vector<std::string> environment_;
    pid_t pid_ = 0;
    int pidfd_ = -1;
    DaemonContext::WatchId watch_ = 0;
    DaemonContext::TimerId restartTimer_ = 0;
    std::chrono::milliseconds nextDelay_ = kFirstRestartDelay;
    std::chrono::steady_clock::time_point startedAt_;
};

}  // namespace hostosd::sysext
