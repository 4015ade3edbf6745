// A peer's identity: kernel credentials, its pidfd, and the program it ran at its hello.
#include "PeerIdentity.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "hostos_internal/signature.h"

namespace hostosd {

namespace {

// Whether the process lives in the daemon's user namespace: only there do the kernel's word on its
// credentials and /proc's view of its code mean what they say. Unreadable for a process that is not
// dumpable (its /proc/<pid>/ns is closed to other processes of its user).
enum class Namespace { Ours, Other, Unreadable };
Namespace userNamespaceOf(pid_t pid) {
    struct stat ours {
    }, theirs{};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/user";
    if (::stat("/proc/self/ns/user", &ours) != 0) return Namespace::Other;
    if (::stat(link.c_str(), &theirs) != 0) {
        return errno == EACCES || errno == EPERM ? Namespace::Unreadable : Namespace::Other;
    }
    return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino ? Namespace::Ours
                                                                        : Namespace::Other;
}

// Yes when the other end of a connected socket has closed (the process closed it, exec'd or ended).
bool peerClosed(int socket) {
    pollfd p{socket, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

ProgramSeen programOf(pid_t pid) {
    ProgramSeen seen;
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(link.c_str(), &st) == 0) {
        seen.readable = true;
        seen.device = st.st_dev;
        seen.inode = st.st_ino;
    }
    return seen;
}

PeerIdentity::PeerIdentity(PeerId id, ipc::PeerIdentity kernel) : pidfd_(std::move(kernel.pidfd)) {
    peer_.id = id;
    peer_.pid = kernel.pid;
    peer_.uid = kernel.uid;
    peer_.gid = kernel.gid;
    peer_.pidfd = pidfd_.get();
}

void PeerIdentity::fixAtHello(const PeerIdentity* earlier, int earlierSocket) {
    fixed_ = true;
    const auto tracer = hostos::internal::tracerOf(peer_.pid);
    const Namespace ns = pidfd_ ? userNamespaceOf(peer_.pid) : Namespace::Other;
    if (tracer && *tracer != 0 && hostos::internal::tracedByAnother(peer_.pid)) {
        withoutCode_ = "traced by pid " + std::to_string(*tracer);
    } else if (ns == Namespace::Ours) {
        const std::string link = "/proc/" + std::to_string(peer_.pid) + "/exe";
        ipc::UniqueFd exe(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (exe && ::fstat(exe.get(), &st) == 0 && ipc::pidfdAlive(pidfd_.get())) {
            executable_ = std::move(exe);
            program_ = ProgramSeen{true, st.st_dev, st.st_ino};
        }
    }
    if (!executable_ && withoutCode_.empty() && ns != Namespace::Other &&
        !programOf(peer_.pid).readable && earlier != nullptr && earlier->executable_ &&
        earlier->peer_.pid == peer_.pid && earlier->peer_.uid == peer_.uid && earlier->pidfd_ &&
        ipc::pidfdAlive(earlier->pidfd_.get()) && !peerClosed(earlierSocket)) {
        // A process that can no longer be read: the earlier connection's pidfd still shows it
        // alive, so the number is still that process's, which was in the daemon's user namespace
        // and ran that file at its hello; its socket is still open at the process's end, so it has
        // not exec'd since (exec closes it).
        earlierSocket_.reset(::fcntl(earlierSocket, F_DUPFD_CLOEXEC, 3));
        if (earlierSocket_) executable_ = earlier->executable_.duplicate();
    }
    if (!executable_) earlierSocket_.reset();
    if (!program_.readable) program_ = programOf(peer_.pid);
    peer_.executable = executable_ ? executable_.get() : -1;
}

std::string PeerIdentity::senderRefusal(pid_t senderPid) const {
    if (senderPid == peer_.pid) return {};
    return "a message sent by pid " + std::to_string(senderPid) +
           ", not by the process that connected";
}

std::string PeerIdentity::programRefusal() const {
    if (!fixed_ || !pidfd_) return {};
    if ((programOf(peer_.pid) != program_ ||
         (earlierSocket_ && peerClosed(earlierSocket_.get()))) &&
        ipc::pidfdAlive(pidfd_.get())) {
        return "runs another program than at its handshake";
    }
    return {};
}

}  // namespace hostosd
