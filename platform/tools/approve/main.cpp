// hostos-approve: lists the system-extension requests that wait for the user's approval, and
// approves a team or an extension.
//
//   hostos-approve list                         one line per waiting request, then approved teams
//   hostos-approve TEAM|EXTENSION               approves the team (of the extension) and releases
//                                               its requests
//   hostos-approve --wait [--timeout S] TARGET  first waits until a request of TARGET waits
//
// Approving a team identifier that nothing waits for records it, so that the team's next
// activation goes through without asking. Exit status: 0 done, 1 daemon unreachable or nothing to
// approve for an extension identifier, 2 --wait ran out of time, 64 wrong command line.
#include <cmath>
#include <cstdio>
#include <string>

#include "RequestWait.h"
#include "ServiceConnection.h"
#include "cli/CommandLine.h"
#include "hostos/cf.h"

namespace {

using namespace hostos::sysext_wire;
using hostos::approve::RequestWait;
using hostos::sysext_client::ServiceConnection;

constexpr int kTimedOutStatus = 2;
constexpr double kDefaultTimeoutSeconds = 60;
constexpr std::uint64_t kPollIntervalNS = 200 * dispatch::NSEC_PER_MSEC;

// One question on a connection of its own. Quiet: no message when the daemon cannot be reached
// (the waiting asks, which expect that while the daemon starts).
std::optional<Body> ask(const Body& question, bool quiet = false) {
    const ServiceConnection connection = ServiceConnection::open();
    if (!connection.isValid()) {
        if (!quiet) {
            std::fprintf(stderr,
                         "hostos-approve: no platform daemon at %s (is hostosd running with this "
                         "HOSTOS_RUNTIME_DIR?)\n",
                         hostos::sysext_client::daemonSocketPath().c_str());
        }
        return std::nullopt;
    }
    if (!connection.send(question)) return std::nullopt;
    auto answer = connection.receive();
    if (!answer && !quiet) std::fputs("hostos-approve: the daemon gave no answer\n", stderr);
    return answer;
}

std::optional<PendingList> askList(bool quiet) {
    const auto answer = ask(ListPending{}, quiet);
    if (const auto* list = answer ? std::get_if<PendingList>(&*answer) : nullptr) return *list;
    return std::nullopt;
}

// --wait: runs the main loop until a request of target waits (true), the team is approved already
// (then the status to end with), or the timeout passes.
std::optional<int> waitForRequest(const std::string& target, double timeoutSeconds) {
    RequestWait::End end;
    RequestWait wait(
        target, [] { return askList(true); }, kPollIntervalNS,
        static_cast<std::uint64_t>(std::llround(timeoutSeconds * 1e9)),
        [&end](const RequestWait::End& e) {
            end = e;
            cf::runLoopStop();
        });
    dispatch::async(dispatch::getMainQueue(), [&wait] { wait.start(); });
    cf::runLoopRun();
    switch (end.outcome) {
        case RequestWait::Outcome::RequestWaits:
            return std::nullopt;
        case RequestWait::Outcome::TeamApproved:
            std::printf("team %s is approved already: its requests do not wait\n", target.c_str());
            return 0;
        case RequestWait::Outcome::TimedOut:
            break;
    }
    if (!end.daemonAnswered) {
        std::fprintf(stderr, "hostos-approve: no platform daemon answered at %s within %g s\n",
                     hostos::sysext_client::daemonSocketPath().c_str(), timeoutSeconds);
    } else {
        std::fprintf(stderr,
                     "hostos-approve: no request of %s waited for approval within %g s (a team "
                     "approved before is not asked again: hostos-approve list)\n",
                     target.c_str(), timeoutSeconds);
    }
    return kTimedOutStatus;
}

}  // namespace

int main(int argc, char** argv) {
    std::string target;
    bool wait = false;
    double timeoutSeconds = kDefaultTimeoutSeconds;
    CLI::App app(
        "Lists the system-extension requests that wait for the user's approval (list), or "
        "approves\n"
        "a team, or the team of an extension that waits, and releases its requests. A team that\n"
        "nothing waits for is approved ahead. The platform daemon is the one of "
        "HOSTOS_RUNTIME_DIR.\n"
        "Exit status: 0 done, 1 no daemon or nothing to approve, 2 --wait ran out of time, 64 a\n"
        "wrong command line.",
        "hostos-approve");
    hostos::tools::useCommonStyle(app);
    app.add_option("TARGET", target, "list, a team identifier or an extension identifier")
        ->required()
        ->type_name("");
    auto* waitFlag = app.add_flag("--wait", wait,
                                  "Wait until a request of TARGET waits, then approve\n"
                                  "it; a team approved already ends the wait at once");
    app.add_option("--timeout", timeoutSeconds, "How long --wait waits, in seconds (default 60)")
        ->check(CLI::Range(0.0, 86400.0))
        ->needs(waitFlag)
        ->type_name("S");
    if (const auto status = hostos::tools::parseCommandLine(app, argc, argv)) return *status;

    if (target == "list") {
        if (wait) {
            std::fputs("hostos-approve: --wait needs a team or extension identifier\n", stderr);
            return hostos::tools::kUsageStatus;
        }
        const auto list = askList(false);
        if (!list) return 1;
        for (const auto& entry : list->pending) {
            std::printf("waiting %s team %s pid %lld\n", entry.extension.c_str(),
                        entry.team.c_str(), static_cast<long long>(entry.pid));
        }
        for (const auto& team : list->approvedTeams)
            std::printf("approved team %s\n", team.c_str());
        return 0;
    }

    if (!isWellFormedIdentifier(target)) {
        std::fprintf(stderr, "hostos-approve: not a team or extension identifier: %s\n",
                     target.c_str());
        return hostos::tools::kUsageStatus;
    }
    if (wait) {
        if (const auto status = waitForRequest(target, timeoutSeconds)) return *status;
    }
    const auto answer = ask(Approve{target});
    const auto* result = answer ? std::get_if<ApproveResult>(&*answer) : nullptr;
    if (result == nullptr) return 1;
    if (result->released == 0 && !result->recorded) {
        std::fprintf(stderr, "hostos-approve: nothing waits for approval of %s\n", target.c_str());
        return 1;
    }
    std::printf("approved %s: %lld waiting request(s) released\n", target.c_str(),
                static_cast<long long>(result->released));
    return 0;
}
