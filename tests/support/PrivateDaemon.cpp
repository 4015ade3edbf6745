// A private hostosd for one test, in its own temporary runtime directory.
#include "testsupport/PrivateDaemon.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"
#include "testsupport/Paths.h"

namespace testsupport {

namespace proto = hostos::ipc::proto;

// Runs a daemon for one test in a temporary directory and ties its life to the object. The
// constructor returns only once the daemon has answered a greeting on its socket, so callers may
// connect at once; otherwise it cleans up and throws with the daemon's error output. Daemon and
// clients find each other through the same environment list. The destructor ends the process
// before it removes the directory.
PrivateDaemon::PrivateDaemon(Env extraEnv, std::string program) : extra_(std::move(extraEnv)) {
    char tmpl[] = "/tmp/hostos-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    bool stateGiven = false;
    for (const auto& [name, value] : extra_) stateGiven = stateGiven || name == "HOSTOS_STATE_DIR";
    // Without a choice by the caller the state lies under dir_ and goes with it; a directory given
    // elsewhere outlives the daemon.
    if (!stateGiven) extra_.emplace_back("HOSTOS_STATE_DIR", dir_ + "/state");
    process_ = std::make_unique<Process>(program.front() == '/' ? program : binPath(program),
                                         std::vector<std::string>{}, env());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answers()) {
        // An early exit is noticed at once instead of at the deadline. answers() may itself wait 2
        // s for a reply, so giving up can come a little after 10 s.
        if (!process_->running() || std::chrono::steady_clock::now() >= deadline) {
            std::string log = process_->stderrText();
            process_.reset();
            // The destructor does not run when the constructor throws, so the directory must be
            // removed here.
            std::filesystem::remove_all(dir_);
            throw std::runtime_error("hostosd did not come up: " + log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PrivateDaemon::~PrivateDaemon() {
    if (process_) {
        process_->kill(SIGTERM);
        if (!process_->waitFor(std::chrono::seconds(5))) {
            process_->kill(SIGKILL);
            process_->waitFor(std::chrono::seconds(5));
        }
        process_.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string PrivateDaemon::stateDir() const {
    std::string dir;
    for (const auto& [name, value] : extra_) {
        // The last entry wins, as it does when useInThisProcess sets them in turn.
        if (name == "HOSTOS_STATE_DIR") dir = value;
    }
    return dir;
}

std::string PrivateDaemon::socketPath() const {
    return dir_ + "/" + proto::kSocketName;
}

Env PrivateDaemon::env() const {
    Env e{{"HOSTOS_RUNTIME_DIR", dir_}};
    e.insert(e.end(), extra_.begin(), extra_.end());
    return e;
}

void PrivateDaemon::useInThisProcess() const {
    for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
}

bool PrivateDaemon::waitForLog(std::string_view text, std::chrono::milliseconds bound) {
    return process_->waitForOutput(
        [&](const std::string&, const std::string& err) {
            return err.find(text) != std::string::npos;
        },
        bound);
}

bool PrivateDaemon::answers() const {
    hostos::ipc::UniqueFd fd = hostos::ipc::connectTo(socketPath());
    if (!fd) return false;
    if (hostos::ipc::sendMessage(fd.get(), proto::encode(proto::Hello{}), false) !=
        hostos::ipc::IoResult::Ok) {
        return false;
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    hostos::ipc::Message reply;
    if (hostos::ipc::receiveMessage(fd.get(), reply, true) != hostos::ipc::IoResult::Ok)
        return false;
    // A reply of another kind does not count as up.
    return proto::decode<proto::HelloReply>(reply).has_value();
}

}  // namespace testsupport
