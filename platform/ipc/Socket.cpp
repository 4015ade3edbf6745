// Framed messages over SOCK_SEQPACKET Unix sockets, with descriptors as SCM_RIGHTS.
#include "hostos_ipc/Socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>

#ifndef SO_PEERPIDFD
// Lets the code build where the system headers lack the option. A kernel that does not know it
// fails the getsockopt, and peerIdentity then opens the pidfd by number.
#define SO_PEERPIDFD 77
#endif

namespace hostos::ipc {

using hostos::aboveStandardStreams;

namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must be strictly shorter than sun_path, so that the zeroing above leaves a
    // terminating NUL: with Linux's 108 bytes, 107 is the longest. An empty path is refused with
    // the same errno.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Writes both fields byte by byte, lowest first, whatever the host's byte order: type 0x1001
// becomes 01 10 00 00. getU32 is the inverse.
void putHeader(std::uint8_t* h, std::uint32_t type, std::uint32_t length) {
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<std::uint8_t>(type >> (8 * i));
        h[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
}

std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

}  // namespace

UniqueFd listenAt(const std::string& path) {
    sockaddr_un addr;
    if (!fillAddress(path, addr)) return {};
    UniqueFd fd(
        aboveStandardStreams(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
    if (!fd) return {};
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (::listen(fd.get(), 128) != 0) return {};
    return fd;
}

// Unlike the sockets of listenAt and acceptFrom, this one stays blocking: a caller that must not
// wait passes nonBlocking to sendMessage and receiveMessage.
UniqueFd connectTo(const std::string& path) {
    sockaddr_un addr;
    if (!fillAddress(path, addr)) return {};
    UniqueFd fd(aboveStandardStreams(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)));
    if (!fd) return {};
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return {};
    return fd;
}

// On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is asked
// for here again.
UniqueFd acceptFrom(int listenFd) {
    return UniqueFd(
        aboveStandardStreams(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)));
}

IoResult sendMessage(int fd, const Message& message, bool nonBlocking) {
    // Refused before anything is sent. The descriptor limit also keeps the copy loop below within
    // `control`, which has room for kMaxFds.
    if (message.payload.size() > kMaxPayloadSize || message.fds.size() > kMaxFds) {
        return IoResult::Malformed;
    }
    std::uint8_t header[kHeaderSize];
    putHeader(header, message.type, static_cast<std::uint32_t>(message.payload.size()));
    iovec iov[2];
    iov[0].iov_base = header;
    iov[0].iov_len = kHeaderSize;
    iov[1].iov_base = const_cast<std::uint8_t*>(message.payload.data());
    iov[1].iov_len = message.payload.size();

    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = message.payload.empty() ? 1 : 2;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxFds)> control{};
    if (!message.fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * message.fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * message.fds.size());
        int* out = reinterpret_cast<int*>(CMSG_DATA(c));
        // The kernel gives the receiver its own duplicates; `message` still owns these and closes
        // them as usual.
        for (std::size_t i = 0; i < message.fds.size(); ++i) out[i] = message.fds[i].get();
    }
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE; with it the call
    // fails with EPIPE and ends as Closed.
    int flags = MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, flags);
        // A SOCK_SEQPACKET send takes the whole datagram or nothing, so there is no short write to
        // resume.
        if (n >= 0) return IoResult::Ok;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::WouldBlock;
        return IoResult::Closed;
    }
}

IoResult receiveMessage(int fd, Message& out, bool nonBlocking) {
    out.type = 0;
    out.fds.clear();
    out.payload.clear();
    out.senderPid = 0;
    // One datagram of any size up to the limit lands here; only its bytes are copied out, so a
    // small message costs no more than its size.
    thread_local std::array<std::uint8_t, kMaxMessageSize> scratch;
    iovec iov;
    iov.iov_base = scratch.data();
    iov.iov_len = scratch.size();
    // Room for the allowed descriptors, the sender's credentials and some spare. What does not fit
    // sets MSG_CTRUNC, and the message is then Malformed.
    alignas(cmsghdr)
        std::array<char, CMSG_SPACE(sizeof(int) * kMaxFds) + CMSG_SPACE(sizeof(ucred)) + 64>
            control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    // Marks received descriptors close-on-exec as they are installed, leaving no moment in which
    // another thread's fork and exec could inherit them.
    int flags = MSG_CMSG_CLOEXEC | (nonBlocking ? MSG_DONTWAIT : 0);
    ssize_t n;
    for (;;) {
        n = ::recvmsg(fd, &msg, flags);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::WouldBlock;
        return IoResult::Closed;
    }
    // Take every descriptor first, so that whatever the verdict, none leaks.
    bool badControl = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred sender;
            std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
            out.senderPid = sender.pid;
            continue;
        }
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            badControl = true;
            continue;
        }
        // The length covers the control header too: on a 64-bit system 24 bytes less 16 leaves 8,
        // which is two descriptors.
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (std::size_t i = 0; i < count; ++i) {
            int v;
            std::memcpy(&v, in + i, sizeof v);
            out.fds.emplace_back(aboveStandardStreams(v));
        }
    }
    // Zero bytes means the peer closed: even a message without payload carries its 8-byte header.
    if (n == 0) {
        out.fds.clear();
        return IoResult::Closed;
    }
    // The size must be checked before the header is read, since `scratch` keeps bytes of this
    // thread's earlier messages.
    if (badControl || (msg.msg_flags & MSG_TRUNC) != 0 || std::size_t(n) < kHeaderSize ||
        out.fds.size() > kMaxFds) {
        out.fds.clear();
        return IoResult::Malformed;
    }
    std::uint32_t type = getU32(scratch.data());
    std::uint32_t length = getU32(scratch.data() + 4);
    // The length must match the datagram exactly: 20 bytes received need a length of 12.
    if (length != std::size_t(n) - kHeaderSize) {
        out.fds.clear();
        return IoResult::Malformed;
    }
    out.type = type;
    out.payload.assign(scratch.data() + kHeaderSize, scratch.data() + n);
    return IoResult::Ok;
}

// An identity may come back without a valid pidfd; only missing credentials give none. Callers
// that need the pidfd must check it.
std::optional<PeerIdentity> peerIdentity(int socketFd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        return std::nullopt;
    }
    PeerIdentity id;
    id.pid = cred.pid;
    id.uid = cred.uid;
    id.gid = cred.gid;
    int pidfd = -1;
    len = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
        id.pidfd.reset(aboveStandardStreams(pidfd));
        return id;
    }
    // Older kernels: open a pidfd for the pid, then make sure the process we got still is the one
    // that connected: the peer must still be alive after the pidfd was opened (a dead peer's pid
    // could have been reused in between).
    id.pidfd.reset(aboveStandardStreams(static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0))));
    if (id.pidfd && !pidfdAlive(id.pidfd.get())) id.pidfd.reset();
    if (id.pidfd) {
        // A zero timeout only samples the state. A hang-up drops the pidfd but keeps the pid, uid
        // and gid.
        pollfd p{socketFd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) id.pidfd.reset();
    }
    return id;
}

// Needs a valid descriptor: poll skips a negative one and returns 0, which would read as alive, so
// peerIdentity tests the pidfd first. A failed poll counts as not alive.
bool pidfdAlive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    return rc == 0;  // a pidfd becomes readable when its process exits
}

}  // namespace hostos::ipc
