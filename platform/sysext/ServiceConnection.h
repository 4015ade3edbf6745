// A connection to the daemon's system-extension service, shared by requests and hostos-approve.
#pragma once

#include <optional>
#include <string>

#include "hostos_ipc/Message.h"
#include "hostos_ipc/UniqueFd.h"
#include "hostos_sysext/Wire.h"

namespace hostos::sysext_client {

// The daemon's socket in the runtime directory (HOSTOS_RUNTIME_DIR, see docs/platform.md).
std::string daemonSocketPath();

// One blocking connection. Not thread-safe for two senders at once; one reader thread and one
// sender are fine (each message is one datagram).
class ServiceConnection {
  public:
    // Connects and greets the daemon; invalid when the daemon cannot be reached.
    static ServiceConnection open();

    bool isValid() const { return fd_.isValid(); }
    bool send(const sysext_wire::Body& body) const;
    // The next system-extension message; none when the connection ends or a message is malformed
    // (the caller then gives up on the connection).
    std::optional<sysext_wire::Body> receive() const;

  private:
    explicit ServiceConnection(ipc::UniqueFd fd) : fd_(std::move(fd)) {}
    ipc::UniqueFd fd_;
};

}  // namespace hostos::sysext_client
