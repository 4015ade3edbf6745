// An installed extension whose camera connection the daemon has to drop is not left running
// without its camera: the system-extension service stops it and starts it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>

#include "SigningWorld.h"
#include "TestBundle.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"

namespace managertest {
namespace {

using namespace std::chrono_literals;
namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

constexpr std::uint32_t fourCC(const char (&c)[5]) {
    return std::uint32_t(std::uint8_t(c[0])) << 24 | std::uint32_t(std::uint8_t(c[1])) << 16 |
           std::uint32_t(std::uint8_t(c[2])) << 8 | std::uint32_t(std::uint8_t(c[3]));
}

// A greeted connection of this process.
ipc::UniqueFd greeted(const std::string& socketPath) {
    ipc::UniqueFd fd = ipc::connectTo(socketPath);
    ipc::sendMessage(fd.get(), proto::encode(proto::Hello{}), false);
    ipc::Message reply;
    ipc::receiveMessage(fd.get(), reply, false);
    return fd;
}

// The first published device, or 0.
std::uint32_t firstDevice(const std::string& socketPath) {
    ipc::UniqueFd fd = greeted(socketPath);
    ipc::sendMessage(fd.get(),
                     proto::encode(proto::PropertyGet{1, 1, fourCC("dev#"), fourCC("glob"), 0}),
                     false);
    ipc::Message m;
    if (ipc::receiveMessage(fd.get(), m, false) != ipc::IoResult::Ok) return 0;
    auto v = proto::decode<proto::PropertyValue>(m);
    if (!v || v->data.size() < 4) return 0;
    std::uint32_t device;
    std::memcpy(&device, v->data.data(), 4);
    return device;
}

TEST(ExtensionRestart, AnExtensionWhoseConnectionTheDaemonDroppedIsStartedAgain) {
    signingtest::SigningWorld::get();
    signingtest::TempDir dir;
    TestBundle bundle(dir.path(), "Orvane.app");
    const std::string store = dir / "state/extensions";
    // A small backlog toward each peer, so that a stopped extension passes it soon.
    testsupport::PrivateDaemon daemon({{"HOSTOS_AUTO_APPROVE", "1"},
                                       {"HOSTOS_STATE_DIR", dir / "state"},
                                       {"HOSTOS_MAX_BACKLOG_BYTES", "4096"},
                                       {"HOSTOS_MAX_CALLS_IN_FLIGHT", "16"}});
    ASSERT_TRUE(runToEnd(bundle.extmanager(), {"activate"}, daemon.env()).status.exitedWith(0));
    std::vector<pid_t> first;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (first = processesRunningFrom(store)).size() == 1; }, 10s));
    std::uint32_t device = 0;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (device = firstDevice(daemon.socketPath())) != 0; }, 10s))
        << daemon.log();

    // Clients connected to the extension, so that each of their reads is a call into it.
    const ipc::Message ask =
        proto::encode(proto::PropertyGet{10, device, fourCC("lmak"), fourCC("glob"), 0});
    std::vector<ipc::UniqueFd> clients;
    for (int c = 0; c < 100; ++c) {
        clients.push_back(greeted(daemon.socketPath()));
        ipc::sendMessage(clients.back().get(), ask, false);
        ipc::Message answer;
        ipc::receiveMessage(clients.back().get(), answer, false);
    }
    // The extension stops reading; the clients ask it more than its socket and backlog hold.
    ::kill(first[0], SIGSTOP);
    for (auto& client : clients) {
        for (int r = 0; r < 16; ++r) ipc::sendMessage(client.get(), ask, true);
    }
    ASSERT_TRUE(daemon.waitForLog("backlog full", 10s)) << daemon.log();
    EXPECT_TRUE(daemon.waitForLog("lost its camera's connection to the daemon; restarting it", 10s))
        << daemon.log();
    clients.clear();

    // A new process publishes the camera again.
    std::vector<pid_t> second;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            second = processesRunningFrom(store);
            return second.size() == 1 && second != first;
        },
        10s))
        << daemon.log();
    EXPECT_TRUE(testsupport::waitUntil([&] { return firstDevice(daemon.socketPath()) != 0; }, 10s))
        << daemon.log();
}

}  // namespace
}  // namespace managertest
