// hostos-approve: lists the system-extension requests that wait for the user's approval, and
// approves a team or an extension.
//
//   hostos-approve list              one line per waiting request, then the approved teams
//   hostos-approve TEAM|EXTENSION    approves the team (of the extension) and releases its requests
//
// Approving a team identifier that nothing waits for records it, so that the team's next
// activation goes through without asking. Exit status: 0 done, 1 daemon unreachable or nothing to
// approve for an extension identifier, 64 wrong command line.
#include <cstdio>
#include <string>

#include "ServiceConnection.h"
#include "cli/CommandLine.h"

namespace {

using namespace hostos::sysext_wire;
using hostos::sysext_client::ServiceConnection;

std::optional<Body> ask(const Body& question) {
    const ServiceConnection connection = ServiceConnection::open();
    if (!connection.isValid()) {
        std::fprintf(stderr,
                     "hostos-approve: no platform daemon at %s (is hostosd running with this "
                     "HOSTOS_RUNTIME_DIR?)\n",
                     hostos::sysext_client::daemonSocketPath().c_str());
        return std::nullopt;
    }
    if (!connection.send(question)) return std::nullopt;
    auto answer = connection.receive();
    if (!answer) std::fputs("hostos-approve: the daemon gave no answer\n", stderr);
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    std::string target;
    CLI::App app(
        "Lists the system-extension requests that wait for the user's approval (list), or "
        "approves\n"
        "a team, or the team of an extension that waits, and releases its requests. A team that\n"
        "nothing waits for is approved ahead. The platform daemon is the one of "
        "HOSTOS_RUNTIME_DIR.",
        "hostos-approve");
    hostos::tools::useCommonStyle(app);
    app.add_option("TARGET", target, "list, a team identifier or an extension identifier")
        ->required()
        ->type_name("");
    if (const auto status = hostos::tools::parseCommandLine(app, argc, argv)) return *status;

    if (target == "list") {
        const auto answer = ask(ListPending{});
        const auto* list = answer ? std::get_if<PendingList>(&*answer) : nullptr;
        if (list == nullptr) return 1;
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
