// trust_peer: a hostile peer of the daemon for the trust tests, speaking the protocol by hand.
//   hello-exec <socket> <program>   connects, says hello, then runs <program> ping <fd> on the same
//                                   connection (the descriptor kept across exec)
//   ping <fd>                       sends a Ping on descriptor fd; prints "pong" or "closed"
//   hello-fork <socket>             connects, says hello and forks: the child pings on the shared
//                                   connection ("child pong|closed"), then the parent does
//                                   ("parent pong|closed")
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

namespace {

// Waits up to 5 s for a message; false when the connection was closed or nothing came.
bool receive(int fd, ipc::Message& m) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    return ipc::receiveMessage(fd, m, true) == ipc::IoResult::Ok;
}

int greeted(const char* socket) {
    ipc::UniqueFd fd = ipc::connectTo(socket);
    ipc::Message reply;
    if (!fd ||
        ipc::sendMessage(fd.get(), proto::encode(proto::Hello{}), false) != ipc::IoResult::Ok ||
        !receive(fd.get(), reply) || !proto::decode<proto::HelloReply>(reply)) {
        std::printf("no hello\n");
        std::exit(2);
    }
    return fd.release();
}

const char* ping(int fd) {
    if (ipc::sendMessage(fd, proto::encode(proto::Ping{9}), false) != ipc::IoResult::Ok) {
        return "closed";
    }
    ipc::Message m;
    while (receive(fd, m)) {
        if (auto pong = proto::decode<proto::Pong>(m))
            return pong->request == 9 ? "pong" : "closed";
    }
    return "closed";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ping" && argc == 3) {
        std::printf("%s\n", ping(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "hello-exec" && argc == 4) {
        const int fd = greeted(argv[2]);
        ::fcntl(fd, F_SETFD, 0);
        const std::string number = std::to_string(fd);
        std::fflush(stdout);
        ::execl(argv[3], argv[3], "ping", number.c_str(), static_cast<char*>(nullptr));
        return 127;
    }
    if (mode == "hello-fork" && argc == 3) {
        const int fd = greeted(argv[2]);
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            std::printf("child %s\n", ping(fd));
            std::fflush(stdout);
            ::_exit(0);
        }
        ::waitpid(child, nullptr, 0);
        std::printf("parent %s\n", ping(fd));
        return 0;
    }
    std::fprintf(stderr, "usage: trust_peer hello-exec|ping|hello-fork ...\n");
    return 64;
}
