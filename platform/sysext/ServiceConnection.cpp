// Connecting to the daemon's system-extension service and exchanging its messages.
#include "ServiceConnection.h"

#include <unistd.h>

#include <cstdlib>

#include "hostos_internal/daemon_reach.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/RuntimeDir.h"
#include "hostos_ipc/Socket.h"

namespace hostos::sysext_client {

namespace {

std::string runtimeDirectory() {
    return ipc::runtimeDirFromEnvironment();
}

}  // namespace

std::string daemonSocketPath() {
    return ipc::daemonSocketPath();
}

ServiceConnection ServiceConnection::open() {
    ipc::UniqueFd fd = ipc::connectTo(daemonSocketPath());
    if (!fd.isValid()) {
        hostos::internal::noteDaemonUnreachable(
            hostos::internal::whyNoDaemonIn(runtimeDirectory()));
        return ServiceConnection(ipc::UniqueFd());
    }
    // A daemon that has no room for this connection says why and closes it, possibly before the
    // hello is sent: its reason waits to be read even when sending fails.
    (void)ipc::sendMessage(fd.get(), ipc::proto::encode(ipc::proto::Hello{}), false);
    ipc::Message reply;
    ipc::IoResult got = ipc::receiveMessage(fd.get(), reply, false);
    // A socket closed while the hello waited unread in it reports the reset first, and the reason
    // the daemon sent before closing is still queued behind it.
    if (got != ipc::IoResult::Ok) got = ipc::receiveMessage(fd.get(), reply, true);
    if (auto refused = got == ipc::IoResult::Ok ? ipc::proto::decode<ipc::proto::Refused>(reply)
                                                : std::nullopt) {
        hostos::internal::noteDaemonUnreachable(refused->reason);
        return ServiceConnection(ipc::UniqueFd());
    }
    if (got != ipc::IoResult::Ok || !ipc::proto::decode<ipc::proto::HelloReply>(reply)) {
        hostos::internal::noteDaemonUnreachable("the platform daemon at " + runtimeDirectory() +
                                                " closed the connection at its handshake");
        return ServiceConnection(ipc::UniqueFd());
    }
    return ServiceConnection(std::move(fd));
}

bool ServiceConnection::send(const sysext_wire::Body& body) const {
    ipc::Message message;
    message.type = sysext_wire::typeOf(body);
    const std::string payload = sysext_wire::encodePayload(body);
    message.payload.assign(payload.begin(), payload.end());
    return ipc::sendMessage(fd_.get(), message, false) == ipc::IoResult::Ok;
}

std::optional<sysext_wire::Body> ServiceConnection::receive() const {
    ipc::Message message;
    if (ipc::receiveMessage(fd_.get(), message, false) != ipc::IoResult::Ok) return std::nullopt;
    if (auto refused = ipc::proto::decode<ipc::proto::Refused>(message)) {
        hostos::internal::noteDaemonUnreachable(refused->reason);
        return std::nullopt;
    }
    if (!message.fds.empty()) return std::nullopt;
    return sysext_wire::decode(
        message.type, std::string_view(reinterpret_cast<const char*>(message.payload.data()),
                                       message.payload.size()));
}

}  // namespace hostos::sysext_client
