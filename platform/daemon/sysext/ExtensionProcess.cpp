// Starting, supervising and stopping an installed system extension.
#include "ExtensionProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "CodeCheck.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"

namespace hostosd::sysext {

namespace {

// Turns a waitpid status into words for the log: an exit(3) gives "exited with status 3", a
// SIGKILL gives "was killed by signal 9".
std::string describeExit(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

}  // namespace

ExtensionProcess::ExtensionProcess(DaemonContext& context, std::string identifier,
                                   std::string executable, std::string team,
                                   std::vector<std::string> environment)
    : context_(context),
      identifier_(std::move(identifier)),
      executable_(std::move(executable)),
      team_(std::move(team)),
      environment_(std::move(environment)) {}

// stop() also withdraws the watch and the restart timer, whose callbacks hold a pointer to this
// object.
ExtensionProcess::~ExtensionProcess() {
    stop();
}

// Creates the connection, spawns the child held at exec, checks its signature, has the connection
// served and only then resumes it. On each failure after the spawn, the StoppedChild going out of
// scope kills and reaps the child, and the members stay as they were. With a process already
// recorded it does nothing and reports success.
bool ExtensionProcess::start(std::string& why) {
    if (pid_ != 0) return true;
    // Its connection to the daemon is made here and handed to it, so that no cap on the
    // connections at the socket (whoever fills them) keeps the camera's own process out.
    int pair[2];
    // Both ends are close-on-exec, so other programs the daemon starts do not inherit them. The
    // child gets its end through the dup2 in spawn, which clears the flag.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        why = std::string("no connection for it: ") + std::strerror(errno);
        return false;
    }
    hostos::ipc::UniqueFd ours(pair[0]);
    hostos::ipc::UniqueFd theirs(pair[1]);
    // A copy, because start() runs again on every restart and would otherwise add the variable to
    // environment_ each time.
    std::vector<std::string> environment = environment_;
    environment.push_back(std::string(hostos::ipc::proto::kHandedConnectionVariable) + "=" +
                          std::to_string(hostos::ipc::proto::kHandedConnectionFd));
    auto child = StoppedChild::spawn(executable_, environment, why, theirs.get());
    if (!child) return false;
    // The child has its own copy by now. Were the daemon to keep this one, its own end would not
    // see the connection close when the child dies.
    theirs.reset();
    const auto facts = verifiedSigningFacts(child->pid(), why);
    if (!facts) return false;
    if (facts->identifier != identifier_) {
        why = "it is signed as " + facts->identifier + ", not as " + identifier_;
        return false;
    }
    // An ad-hoc signature has an empty team, so comparing alone would let it match an empty team_.
    // The first test rules that out.
    if (team_.empty() || facts->team != team_) {
        why = "it is not signed by team " + team_;
        return false;
    }
    // The child is held and not yet reaped, so its pid cannot have passed to another process
    // before the pidfd is opened.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
    if (pidfd < 0) {
        why = "its process cannot be watched";
        return false;
    }
    hostos::ipc::PeerIdentity process;
    process.pid = child->pid();
    process.uid = ::getuid();
    process.gid = ::getgid();
    // The connection's identity gets its own duplicate, since pidfd_ is closed separately in
    // onExited() and stop(). The 3 keeps the duplicate clear of the standard descriptors.
    process.pidfd = hostos::ipc::UniqueFd(::fcntl(pidfd, F_DUPFD_CLOEXEC, 3));
    // Served before the child runs, so that its first message already carries its credentials.
    const PeerId connection = context_.handOver(std::move(ours), std::move(process));
    if (connection == 0) {
        ::close(pidfd);
        why = "its connection to the daemon cannot be served";
        return false;
    }
    // From here on this object must reap the child, which onExited() or stop() does.
    pid_ = child->resume();
    pidfd_ = pidfd;
    connection_ = connection;
    startedAt_ = std::chrono::steady_clock::now();
    watch_ = context_.watch(pidfd_, [this] { onExited(); });
    context_.log("sysext: " + identifier_ + " started as pid " + std::to_string(pid_));
    return true;
}

bool ExtensionProcess::isPeer(const Peer& peer) const {
    // The tests on pid_ and pidfd_ make the answer false between a death and the restart.
    return pid_ != 0 && pidfd_ >= 0 && peer.pid == pid_ && peer.pidfd >= 0 &&
           hostos::ipc::pidfdAlive(pidfd_) && hostos::ipc::pidfdAlive(peer.pidfd);
}

// Runs when the pidfd reports the exit: reaps the child, clears all that belonged to the old
// process and arms the restart timer.
void ExtensionProcess::onExited() {
    int status = 0;
    // The process has already ended, so WNOHANG is enough and the loop cannot block here. If the
    // status is not obtained, the log just says "ended".
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    context_.unwatch(watch_);
    watch_ = 0;
    ::close(pidfd_);
    pidfd_ = -1;
    const std::string how = reaped == pid_ ? describeExit(status) : "ended";
    // Kept for the log line. pid_ has to be 0 before the timer fires, or start() would take the
    // process for running and return at once.
    const pid_t old = pid_;
    pid_ = 0;
    connection_ = 0;

    if (std::chrono::steady_clock::now() - startedAt_ >= kSteadyRun)
        nextDelay_ = kFirstRestartDelay;
    // This delay is used now and the doubled one saved for the next death. Deaths in quick
    // succession wait 100, 200, 400, 800, 1600, 3200 and then 5000 ms, since 6400 is cut to the
    // maximum.
    const auto delay = nextDelay_;
    nextDelay_ = std::min(nextDelay_ * 2, kMaxRestartDelay);
    context_.log("sysext: " + identifier_ + " (pid " + std::to_string(old) + ") " + how +
                 "; restarting in " + std::to_string(delay.count()) + " ms");
    restartTimer_ = context_.addTimer(delay, [this] {
        // The timer has fired, so its id is cleared and a later stop() does not try to cancel it.
        restartTimer_ = 0;
        std::string why;
        if (!start(why)) {
            context_.log("sysext: " + identifier_ + " not restarted: " + why);
        }
    });
}

void ExtensionProcess::restart(const std::string& why) {
    if (pid_ == 0 || pidfd_ < 0) return;
    context_.log("sysext: " + identifier_ + " (pid " + std::to_string(pid_) + ") " + why +
                 "; restarting it");
    // The exit is seen by the pidfd watch, which restarts it.
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

// The timer is cancelled before the check on pid_, because between a death and its restart there
// is no process but a restart is still pending.
void ExtensionProcess::stop() {
    if (restartTimer_ != 0) {
        context_.cancelTimer(restartTimer_);
        restartTimer_ = 0;
    }
    if (pid_ == 0) return;
    // Unwatched before the signal is sent: otherwise this exit would reach onExited(), which would
    // schedule a restart.
    context_.unwatch(watch_);
    watch_ = 0;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A grace period for an orderly end, then no choice.
    bool ended = false;
    // Polls up to 200 times with 10 ms between, so about 2 seconds, during which the loop thread
    // is blocked. Any result other than 0 ends the wait, an error from waitpid included.
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = ::waitpid(pid_, &status, WNOHANG) != 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    ::close(pidfd_);
    pidfd_ = -1;
    context_.log("sysext: " + identifier_ + " (pid " + std::to_string(pid_) + ") stopped");
    pid_ = 0;
    connection_ = 0;
}

}  // namespace hostosd::sysext
