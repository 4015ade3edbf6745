// The hardened runtime: a program whose signature carries kSecCodeSignatureRuntime is made
// non-dumpable before its own code runs, so that no other process of its user can trace it or
// write its memory. Also the tracer and pidfd queries that the trust decisions use.
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "hostos/sec.h"
#include "hostos_internal/signature.h"
#include "hostos_internal/unique_fd.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/RuntimeDir.h"
#include "hostos_ipc/Socket.h"
#include "sec/SignatureFormat.h"

namespace {

std::atomic<bool> gHardened{false};

// A line "Key:\tvalue" of a /proc status-like file, as a number; none when absent.
std::optional<long> numberField(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() ||
            line[key.size()] != ':') {
            continue;
        }
        char* end = nullptr;
        const long v = std::strtol(line.c_str() + key.size() + 1, &end, 10);
        if (end == line.c_str() + key.size() + 1) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

// Says hello to the daemon, if one serves this process's runtime folder, and keeps the connection
// open for the life of the process (close-on-exec). The daemon captures the program a process runs
// when its connection says hello, from /proc/<pid>/exe, which it can no longer read once the
// process is non-dumpable: this first connection, made while the process still is dumpable, is
// what the daemon knows the process's code by for its later connections. Waits for the answer as
// long as a connection's handshake does (5 s); without a daemon the process simply has no code
// identity for it.
void greetTheDaemon() {
    // An extension the daemon started was handed its connection, and is known by it.
    if (std::getenv("HOSTOS_DAEMON_FD") != nullptr) return;
    namespace ipc = hostos::ipc;
    namespace proto = hostos::ipc::proto;
    const std::string path = ipc::daemonSocketPath();
    if (path.empty()) return;
    ipc::UniqueFd fd = ipc::connectTo(path);
    if (!fd ||
        ipc::sendMessage(fd.get(), proto::encode(proto::Hello{}), false) != ipc::IoResult::Ok) {
        return;
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    ipc::Message reply;
    if (ipc::receiveMessage(fd.get(), reply, false) != ipc::IoResult::Ok ||
        !proto::decode<proto::HelloReply>(reply)) {
        return;
    }
    [[maybe_unused]] const int kept = fd.release();  // open until the process ends or execs
}

// Before any other constructor of the program: what runs before it is the kernel's loading and the
// C and C++ runtimes' start.
__attribute__((constructor(101))) void startHardenedRuntime() {
    hostos::UniqueFD self(
        hostos::aboveStandardStreams(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)));
    if (!self) return;
    // The flag is read, not validated: a forged flag only makes a program harder to debug, and a
    // program stripped of it no longer carries a valid signature.
    const hostos::signing::FileSignature signature = hostos::signing::readSignature(self.get());
    if (signature.state != hostos::signing::SignatureState::Signed ||
        (signature.contents.flags & sec::kSecCodeSignatureRuntime) == 0) {
        return;
    }
    greetTheDaemon();
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) gHardened = true;
}

}  // namespace

// The symbol every program that links the code-signing service asks the linker for
// (CMakeLists.txt), so that this file, and with it the constructor above, is part of each program.
extern "C" {
extern const int hostosHardenedRuntimeAnchor;
const int hostosHardenedRuntimeAnchor = 1;
}

namespace hostos::internal {

bool hardenedRuntimeActive() {
    return gHardened.load();
}

std::optional<pid_t> tracerOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto tracer = numberField("/proc/" + std::to_string(pid) + "/status", "TracerPid");
    if (!tracer || *tracer < 0) return std::nullopt;
    return static_cast<pid_t>(*tracer);
}

bool tracedByAnother(pid_t pid) {
    const auto tracer = tracerOf(pid);
    if (!tracer) return true;
    if (*tracer == 0) return false;
    // The tracer is a thread: one of ours when this process has a task of that number.
    return ::access(("/proc/self/task/" + std::to_string(*tracer)).c_str(), F_OK) != 0;
}

std::optional<pid_t> pidOfPidfd(int pidfd) {
    if (pidfd < 0) return std::nullopt;
    const auto pid = numberField("/proc/self/fdinfo/" + std::to_string(pidfd), "Pid");
    if (!pid || *pid <= 0) return std::nullopt;  // -1 once the process has ended
    return static_cast<pid_t>(*pid);
}

}  // namespace hostos::internal
