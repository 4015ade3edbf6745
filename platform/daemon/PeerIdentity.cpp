// A peer's identity: kernel credentials, its pidfd, and the program it ran at its hello.
#include "PeerIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace hostosd {

namespace {

// Yes when the process lives in the daemon's user namespace: only there do the kernel's word on
// its credentials and /proc's view of its code mean what they say.
bool inOurUserNamespace(pid_t pid) {
    struct stat ours {
    }, theirs{};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/user";
    return ::stat("/proc/self/ns/user", &ours) == 0 && ::stat(link.c_str(), &theirs) == 0 &&
           ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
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

void PeerIdentity::fixAtHello() {
    fixed_ = true;
    if (pidfd_ && inOurUserNamespace(peer_.pid)) {
        const std::string link = "/proc/" + std::to_string(peer_.pid) + "/exe";
        ipc::UniqueFd exe(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (exe && ::fstat(exe.get(), &st) == 0 && ipc::pidfdAlive(pidfd_.get())) {
            executable_ = std::move(exe);
            program_ = ProgramSeen{true, st.st_dev, st.st_ino};
        }
    }
    if (!executable_) program_ = programOf(peer_.pid);
    peer_.executable = executable_ ? executable_.get() : -1;
}

std::string PeerIdentity::refusal(pid_t senderPid) const {
    if (senderPid != peer_.pid) {
        return "a message sent by pid " + std::to_string(senderPid) +
               ", not by the process that connected";
    }
    if (!fixed_ || !pidfd_) return {};
    if (programOf(peer_.pid) != program_ && ipc::pidfdAlive(pidfd_.get())) {
        return "runs another program than at its handshake";
    }
    return {};
}

}  // namespace hostosd
