/*
 * Speaks the daemon's protocol one message at a time. The constructor connects and, unless told to
 * skip it, trades Hello for HelloReply; later calls use the same descriptor, and reads poll first
 * so that silence ends after the bound.
 */
#include "testsupport/RawPeer.h"

#include <poll.h>

#include "hostos_ipc/Protocol.h"

namespace testsupport {

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

RawPeer::RawPeer(const std::string& socketPath, Greeting greeting, std::chrono::milliseconds bound)
    : fd_(ipc::connectTo(socketPath)), bound_(bound) {
    if (greeting == Greeting::Skip) return;
    send(proto::encode(proto::Hello{}));
    ipc::Message m;
    greeted_ = receive(m) && proto::decode<proto::HelloReply>(m);
}

ipc::IoResult RawPeer::send(const ipc::Message& message, bool nonBlocking) {
    return ipc::sendMessage(fd_.get(), message, nonBlocking);
}

bool RawPeer::readable() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound_.count())) == 1;
}

bool RawPeer::receive(ipc::Message& out) {
    return readable() && ipc::receiveMessage(fd_.get(), out, true) == ipc::IoResult::Ok;
}

bool RawPeer::closedByDaemon() {
    // Queued messages are read and dropped until the close shows; each one restarts the full
    // bound.
    while (readable()) {
        ipc::Message m;
        if (ipc::receiveMessage(fd_.get(), m, true) == ipc::IoResult::Closed) return true;
    }
    return false;
}

}  // namespace testsupport
