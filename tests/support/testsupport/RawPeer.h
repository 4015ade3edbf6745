// Test support: a connection to the platform daemon that speaks the protocol by hand, for tests
// that play a hostile or broken peer.
//
//   testsupport::RawPeer peer(daemon.socketPath());        // connected and greeted
//   peer.send(proto::encode(proto::Ping{1}));
//   ipc::Message m;
//   while (peer.receive(m)) { ... }                        // false once the bound passes
//
// The constructor connects to the socket at `socketPath` and, unless told to skip it, sends a
// Hello and waits (within the bound) for one message: greeted() says whether it was the
// HelloReply. Nothing is thrown: a connection the daemon refuses or never answers is simply not
// greeted, and its receive() and closedByDaemon() say so in turn. Every wait is bounded by
// `bound`. A peer is used by one thread at a time; it closes its connection when destroyed.
#pragma once

#include <chrono>
#include <string>

#include "hostos_ipc/Socket.h"

namespace testsupport {

class RawPeer {
  public:
    enum class Greeting { Send, Skip };

    explicit RawPeer(const std::string& socketPath, Greeting greeting = Greeting::Send,
                     std::chrono::milliseconds bound = std::chrono::seconds(5));
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // Yes when the greeting was sent and answered with a HelloReply.
    bool greeted() const { return greeted_; }
    // The connection itself, for tests that write or shut it down below the protocol.
    int fd() const { return fd_.get(); }

    hostos::ipc::IoResult send(const hostos::ipc::Message& message, bool nonBlocking = false);
    // The next whole message, if one comes within the bound.
    bool receive(hostos::ipc::Message& out);
    // Yes once the daemon has closed this connection, reading past whatever it still sends;
    // no when the connection stays silent for the bound.
    bool closedByDaemon();

  private:
    bool readable();

    hostos::ipc::UniqueFd fd_;
    std::chrono::milliseconds bound_;
    bool greeted_ = false;
};

}  // namespace testsupport
