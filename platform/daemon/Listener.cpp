// The listening socket: accepting, the per-user limit and the descriptor reserve.
#include "Listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "hostos_internal/unique_fd.h"

namespace hostosd {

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
            fd.reset();
            pause("descriptors nearly exhausted (" + std::to_string(descriptorLimit_) +
                  " allowed, " + std::to_string(limits_.descriptorReserve) +
                  " kept for connections already served)");
            return;
        }
        auto identity = ipc::peerIdentity(fd.get());
        if (!identity) {
            log_("refused a connection without peer credentials");
            continue;
        }
        std::size_t& count = connectionsOf_[identity->uid];
        if (count >= limits_.connectionsPerUser) {
            // Logged once when the user reaches the limit, then every 1,000th refusal.
            std::uint64_t refused = refusedOf_[identity->uid]++;
            if (refused % 1000 == 0) {
                log_("refused a connection of pid " + std::to_string(identity->pid) + " (uid " +
                     std::to_string(identity->uid) + "): " + std::to_string(count) +
                     " connections, the limit of one user (" + std::to_string(refused + 1) +
                     " refused)");
            }
            continue;
        }
        ++count;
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
    ipc::UniqueFd refused = ipc::acceptFrom(listen_.get());
    refused.reset();
    reserve_.reset(hostos::aboveStandardStreams(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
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

void Listener::closed(uid_t uid) {
    --connections_;
    if (auto n = connectionsOf_.find(uid); n != connectionsOf_.end() && --n->second == 0) {
        connectionsOf_.erase(n);
    }
    if (connectionsOf_.count(uid) == 0 || connectionsOf_[uid] < limits_.connectionsPerUser) {
        refusedOf_.erase(uid);
    }
}

}  // namespace hostosd
