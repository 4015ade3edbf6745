// hostos-approve --wait's waiting, on virtual time: when it asks the daemon, when it ends and with
// what, for the daemon's answers as they come in.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "RequestWait.h"
#include "hostos/testing/VirtualTime.h"

namespace {

using hostos::approve::RequestWait;
using hostos::sysext_wire::PendingEntry;
using hostos::sysext_wire::PendingList;
using Outcome = RequestWait::Outcome;

// Virtual time counts in nanoseconds, so a millisecond is 1'000'000 and the interval below
// 200'000'000.
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kInterval = 200 * kMs;
const std::string kExtension = "com.example.camera-extension";
const std::string kTeam = "TEAMAAAAAA";

// An empty optional means that no daemon answered, while kNothing is an answer with nothing in it.
// Both keep the wait going, but only the second counts towards daemonAnswered.
const std::optional<PendingList> kNoDaemon;
const std::optional<PendingList> kNothing = PendingList{};
const std::optional<PendingList> kOursWaits = PendingList{{{kExtension, kTeam, 42}}, {}};
// Holds both a waiting request and an approved team, neither of them ours, so a wait that ends on
// just any entry is caught.
const std::optional<PendingList> kOtherWaits =
    PendingList{{{"com.example.other", "TEAMBBBBBB", 43}}, {"TEAMCCCCCC"}};
// kTeam stands second, so looking only at the first approved team would miss it.
const std::optional<PendingList> kTeamApproved = PendingList{{}, {"TEAMBBBBBB", kTeam}};

struct Case {
    const char* name;
    std::string target;
    std::uint64_t timeout;
    // The answer to the n-th ask; the last one stands for every later ask.
    std::vector<std::optional<PendingList>> answers;
    Outcome outcome;
    std::uint64_t endsAt;  // after start
    int asks;
    // True once any ask got an answer, even if earlier ones got none, as in
    // DaemonComesUpLateMatchedByTeam.
    bool daemonAnswered;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RequestWaitTest : public ::testing::TestWithParam<Case> {};

TEST_P(RequestWaitTest, EndsWhenTheAnswersSettleIt) {
    const Case& c = GetParam();
    hostos::testing::VirtualTime time;
    const std::uint64_t start = time.now();
    int asks = 0;
    std::optional<RequestWait::End> end;
    std::uint64_t endedAt = 0;
    RequestWait wait(
        c.target,
        [&] {
            // The index is taken before asks is raised, so the first ask gets answers[0]. With
            // three answers, asks 0, 1 and 2 get their own and ask 3 gets answers[2] again. The
            // list must not be empty, or size() - 1 would wrap.
            const auto& answer = c.answers[std::min<std::size_t>(asks, c.answers.size() - 1)];
            ++asks;
            return answer;
        },
        kInterval, c.timeout,
        [&](const RequestWait::End& e) {
            // The callback must come exactly once; a second call is reported here before it
            // overwrites the first result.
            EXPECT_FALSE(end) << "ended twice";
            end = e;
            endedAt = time.now() - start;
        });
    wait.start();
    // Stops one nanosecond short of the expected end: for 400 ms, at 399'999'999. An end at 0 has
    // no earlier moment to check, and the unsigned subtraction would wrap.
    if (c.endsAt > 0) {
        time.advance(c.endsAt - 1);
        EXPECT_FALSE(end) << "ended before its time";
    }
    // Runs well past the deadline, so that an ask or a second end coming after the wait is over
    // shows up in the checks below.
    time.advance(c.timeout + 10 * kInterval);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, c.outcome);
    EXPECT_EQ(endedAt, c.endsAt);
    EXPECT_EQ(asks, c.asks);
    EXPECT_EQ(end->daemonAnswered, c.daemonAnswered);
    // The request is filled in from the matching entry, so a wait for kTeam must name kExtension
    // too. Other outcomes have no request to compare.
    if (c.outcome == Outcome::RequestWaits) {
        EXPECT_EQ(end->request.extension, kExtension);
    }
    // The largest value stands for no timer due at all.
    EXPECT_EQ(time.nextDue(), ~std::uint64_t{0}) << "a timer outlived the wait";
}

// The last three values of a case are when it ends, how often it asks and whether a daemon
// answered. A 1'000 ms timeout asks at 0, 200, 400, 600, 800 and 1'000, six times; 400 ms gives
// three. In ZeroTimeoutAsksOnce the second answer would match, so a second ask would change the
// outcome.
INSTANTIATE_TEST_SUITE_P(
    Answers, RequestWaitTest,
    ::testing::Values(
        Case{"WaitingAlready",
             kExtension,
             60'000 * kMs,
             {kOursWaits},
             Outcome::RequestWaits,
             0,
             1,
             true},
        Case{"ArrivesLater",
             kExtension,
             60'000 * kMs,
             {kNothing, kOtherWaits, kOursWaits},
             Outcome::RequestWaits,
             2 * kInterval,
             3,
             true},
        Case{"DaemonComesUpLateMatchedByTeam",
             kTeam,
             60'000 * kMs,
             {kNoDaemon, kNoDaemon, kNoDaemon, kOursWaits},
             Outcome::RequestWaits,
             3 * kInterval,
             4,
             true},
        // Asks at 0, 200, 400 and once more at the deadline, 500; a deadline on a tick asks once.
        Case{"ArrivesInTheLastInterval",
             kExtension,
             500 * kMs,
             {kNothing, kNothing, kNothing, kOursWaits},
             Outcome::RequestWaits,
             500 * kMs,
             4,
             true},
        Case{"OnlyOthersWait",
             kExtension,
             1'000 * kMs,
             {kOtherWaits},
             Outcome::TimedOut,
             1'000 * kMs,
             6,
             true},
        Case{"NoDaemonAtAll",
             kExtension,
             1'000 * kMs,
             {kNoDaemon},
             Outcome::TimedOut,
             1'000 * kMs,
             6,
             false},
        Case{"ZeroTimeoutAsksOnce",
             kExtension,
             0,
             {kNothing, kOursWaits},
             Outcome::TimedOut,
             0,
             1,
             true},
        Case{"TeamApprovedAlready",
             kTeam,
             60'000 * kMs,
             {kTeamApproved},
             Outcome::TeamApproved,
             0,
             1,
             true},
        // An extension's team is not known until it waits: an approved team says nothing of it.
        Case{"ExtensionOfSomeApprovedTeam",
             kExtension,
             400 * kMs,
             {kTeamApproved},
             Outcome::TimedOut,
             400 * kMs,
             3,
             true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
