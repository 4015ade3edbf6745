// The listening socket: accepting, the per-user limit and the descriptor reserve.
#include "Listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "hostos/cmio.h"
#include "hostos_internal/unique_fd.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

Listener::Listener(EventLoop& loop, std::function<void(const std::string&)> log, Limits limits,
                   std::function<std::size_t()> ungreeted, Accepted onAccepted)
    : loop_(loop),
      log_(std::move(log)),
      limits_(limits),
      ungreeted_(std::move(ungreeted)),
      onAccepted_(std::move(onAccepted)) {}

Listener::~Listener() {
    if (retry_ != 0) loop_.cancelTimer(retry_);
    loop_.remove(source_);
}

bool Listener::open(const std::string& path, std::string& why) {
    listen_ = ipc::listenAt(path);
    if (!listen_) {
        why = "cannot listen at " + path + ": " + std::strerror(errno);
        return false;
    }
    // Every message then carries its sender's pid, so that a message from a process other than the
    // one that connected (a child sharing the socket) is seen. Connections inherit it.
    const int on = 1;
    if (::setsockopt(listen_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        why = std::string("cannot ask for senders' credentials: ") + std::strerror(errno);
        return false;
    }
    reserve_.reset(hostos::aboveStandardStreams(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    rlimit rl{};
    descriptorLimit_ = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < RLIM_INFINITY &&
                               rl.rlim_cur < (1u << 30)
                           ? static_cast<int>(rl.rlim_cur)
                           : (1 << 30);
    descriptorsPerUser_ = limits_.descriptorsPerUser;
    if (descriptorsPerUser_ == 0) {
        descriptorsPerUser_ =
            std::size_t(std::max(descriptorLimit_ - limits_.descriptorReserve, 0)) / 4;
    }
    source_ = loop_.add(listen_.get(), EPOLLIN, [this](std::uint32_t) { accept(); });
    return true;
}

void Listener::accept() {
    while (accepting_) {
        ipc::UniqueFd fd = ipc::acceptFrom(listen_.get());
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                refuseOneWithReserve();
                pause(std::string("cannot accept: ") + std::strerror(errno));
            }
            return;
        }
        // Descriptors are handed out lowest first: one this high means that the ones below are
        // taken, and what is left is kept for the connections already served. A connection yet to
        // say hello will take one more then (its executable, held open).
        if (fd.get() + static_cast<int>(ungreeted_()) >=
            descriptorLimit_ - limits_.descriptorReserve) {
            refuse(std::move(fd), noRoomReason());
            pause("descriptors nearly exhausted (" + std::to_string(descriptorLimit_) +
                  " allowed, " + std::to_string(limits_.descriptorReserve) +
                  " kept for connections already served)");
            return;
        }
        auto identity = ipc::peerIdentity(fd.get());
        if (!identity) {
            log_("refused a connection without peer credentials");
            refuse(std::move(fd),
                   "the platform daemon could not learn who connected (no peer "
                   "credentials)");
            continue;
        }
        const uid_t uid = identity->uid;
        const std::size_t count = connectionsOf_.count(uid) != 0 ? connectionsOf_[uid] : 0;
        const std::size_t waiting = ungreetedOf_.count(uid) != 0 ? ungreetedOf_[uid] : 0;
        if (count >= limits_.connectionsPerUser) {
            refused(*identity, std::to_string(count) + " connections, the limit of one user");
            refuse(std::move(fd), "the platform daemon serves at most " +
                                      std::to_string(limits_.connectionsPerUser) +
                                      " connections of one user at once, and uid " +
                                      std::to_string(uid) + " has as many");
            continue;
        }
        if (waiting >= limits_.ungreetedPerUser) {
            refused(*identity, std::to_string(waiting) +
                                   " connections yet to say hello, the limit of one user");
            refuse(std::move(fd), "the platform daemon lets one user have at most " +
                                      std::to_string(limits_.ungreetedPerUser) +
                                      " connections that have not said hello yet, and uid " +
                                      std::to_string(uid) + " has as many");
            continue;
        }
        if (descriptorsOf(uid) + kConnectionDescriptors > descriptorsPerUser_) {
            refused(*identity, std::to_string(descriptorsOf(uid)) +
                                   " descriptors held for the user, its budget of " +
                                   std::to_string(descriptorsPerUser_));
            refuse(std::move(fd), "the platform daemon holds " +
                                      std::to_string(descriptorsOf(uid)) + " descriptors for uid " +
                                      std::to_string(uid) + " (connections and surfaces), its budget of " +
                                      std::to_string(descriptorsPerUser_));
            continue;
        }
        ++connectionsOf_[uid];
        ++ungreetedOf_[uid];
        ++connections_;
        pauseLogged_ = false;
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        onAccepted_(std::move(fd), std::move(*identity));
    }
}

void Listener::refuseOneWithReserve() {
    if (!reserve_) return;
    reserve_.reset();
    refuse(ipc::acceptFrom(listen_.get()), noRoomReason());
    reserve_.reset(hostos::aboveStandardStreams(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
}

void Listener::refuse(ipc::UniqueFd socket, const std::string& reason) {
    if (!socket) return;
    // A fresh socket's buffer takes it whole; a peer that never reads loses nothing but the reason.
    ipc::sendMessage(socket.get(),
                     proto::encode(proto::Refused{cmio::kCMIOHardwareNotRunningError, reason}),
                     true);
}

std::string Listener::noRoomReason() const {
    return "the platform daemon has no descriptor to spare for another connection (" +
           std::to_string(descriptorLimit_) + " allowed, " +
           std::to_string(limits_.descriptorReserve) + " kept for the connections it serves)";
}

void Listener::pause(const std::string& why) {
    if (!accepting_) return;
    accepting_ = false;
    loop_.modify(source_, 0);
    // Said once until a connection is accepted again, however often the daemon looks.
    if (!pauseLogged_) {
        log_("not accepting connections for now: " + why + "; " + std::to_string(connections_) +
             " connection(s) served");
        pauseLogged_ = true;
    }
    // Descriptors may come free without a connection closing (surfaces released): look again.
    retry_ = loop_.addTimer(std::chrono::seconds(1), [this] {
        retry_ = 0;
        resume();
    });
}

void Listener::resume() {
    if (accepting_ || !listen_ || loop_.stopping()) return;
    if (retry_ != 0) {
        loop_.cancelTimer(retry_);
        retry_ = 0;
    }
    accepting_ = true;
    loop_.modify(source_, EPOLLIN);
    accept();
}

void Listener::refused(const ipc::PeerIdentity& peer, const std::string& why) {
    const std::uint64_t refused = refusedOf_[peer.uid]++;
    if (refused % 1000 == 0) {
        log_("refused a connection of pid " + std::to_string(peer.pid) + " (uid " +
             std::to_string(peer.uid) + "): " + why + " (" + std::to_string(refused + 1) +
             " refused)");
    }
}

std::size_t Listener::descriptorsOf(uid_t uid) const {
    std::size_t n = 0;
    if (auto c = connectionsOf_.find(uid); c != connectionsOf_.end()) {
        n += c->second * kConnectionDescriptors;
    }
    if (auto s = surfacesOf_.find(uid); s != surfacesOf_.end()) n += s->second;
    return n;
}

void Listener::greeted(uid_t uid) {
    if (auto n = ungreetedOf_.find(uid); n != ungreetedOf_.end() && --n->second == 0) {
        ungreetedOf_.erase(n);
    }
    endRefusals(uid);
}

void Listener::closed(uid_t uid, bool saidHello) {
    --connections_;
    if (auto n = connectionsOf_.find(uid); n != connectionsOf_.end() && --n->second == 0) {
        connectionsOf_.erase(n);
    }
    if (!saidHello) {
        greeted(uid);
    } else {
        endRefusals(uid);
    }
}

void Listener::endRefusals(uid_t uid) {
    // Not while idle connections still wait: a flood that goes on is one episode, said once.
    const auto c = connectionsOf_.find(uid);
    if (ungreetedOf_.count(uid) == 0 &&
        (c == connectionsOf_.end() || c->second < limits_.connectionsPerUser)) {
        refusedOf_.erase(uid);
    }
}

bool Listener::takeDescriptor(uid_t uid) {
    const std::size_t kept = kConnectionDescriptors * kConnectionsKeptFromSurfaces;
    const std::size_t held = descriptorsOf(uid);
    if (held + 1 + kept > descriptorsPerUser_) {
        const std::uint64_t refused = surfacesRefusedOf_[uid]++;
        if (refused % 1000 == 0) {
            log_("refused a surface of uid " + std::to_string(uid) + ": " + std::to_string(held) +
                 " descriptors held for the user, its budget of " +
                 std::to_string(descriptorsPerUser_) + " less " + std::to_string(kept) +
                 " kept for its connections (" + std::to_string(refused + 1) + " refused)");
        }
        return false;
    }
    ++surfacesOf_[uid];
    return true;
}

void Listener::giveBackDescriptor(uid_t uid) {
    surfacesRefusedOf_.erase(uid);
    if (auto n = surfacesOf_.find(uid); n != surfacesOf_.end() && --n->second == 0) {
        surfacesOf_.erase(n);
    }
}

}  // namespace hostosd
