// hostos-approve --wait with real processes: it approves a request that comes while it waits, and
// ends with its documented statuses otherwise.
#include <gtest/gtest.h>

#include "SigningWorld.h"
#include "TestBundle.h"
#include "common/Identifiers.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"

namespace approvaltest {
namespace {

using managertest::runToEnd;
using managertest::stateLine;
using nlohmann::json;
using testsupport::PrivateDaemon;

const std::string kExtension(orvane::kExtensionIdentifier);
const std::string kTeam(signingtest::kOwnTeam);

// The fixture holds no daemon: each test starts a PrivateDaemon of its own, so a team approved in
// one test is still unapproved in the other.
class ApproveWaitTest : public ::testing::Test {
  protected:
    void SetUp() override { signingtest::SigningWorld::get(); }
    std::string approve_ = testsupport::binPath("hostos-approve");
    signingtest::TempDir dir_;
};

TEST_F(ApproveWaitTest, ApprovesTheRequestThatComesWhileItWaits) {
    managertest::TestBundle bundle(dir_.path(), "Orvane.app");
    PrivateDaemon daemon;
    // The waiter is started first, but nothing holds the activation back until it has asked the
    // daemon, so the request may already be there at its first ask. No --timeout is passed; the 30
    // second bound below ends the test if the wait never does.
    testsupport::Process approval(approve_, {"--wait", kExtension}, daemon.env());
    testsupport::Process extmanager(bundle.extmanager(), {"activate"}, daemon.env());
    const auto approved = approval.waitFor(std::chrono::seconds(30));
    ASSERT_TRUE(approved) << daemon.log();
    EXPECT_TRUE(approved->exitedWith(0)) << approval.stderrText();
    EXPECT_EQ(approval.stdoutText(),
              "approved " + kExtension + ": 1 waiting request(s) released\n");
    const auto activated = extmanager.waitFor(std::chrono::seconds(30));
    ASSERT_TRUE(activated);
    EXPECT_TRUE(activated->exitedWith(0));
    // The order matters: the first line shows that the activation was held for approval, the
    // second that the release let it finish.
    EXPECT_EQ(managertest::jsonLines(extmanager.stdoutText()),
              (std::vector<json>{stateLine("approval-required"), stateLine("completed")}));
}

TEST_F(ApproveWaitTest, EndsWithItsStatusesWhenNothingComes) {
    PrivateDaemon daemon;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;  // on stdout for status 0, else on stderr
    };
    // The cases run in this order against one daemon, and the approval of kTeam near the end stays
    // in force. Moved up, it would make the zero-timeout wait for kTeam end with 0 instead of 2.
    const Case cases[] = {
        {{"--wait", "--timeout", "0", kExtension}, 2, "no request of " + kExtension + " waited"},
        {{"--wait", "--timeout", "0", kTeam}, 2, "no request of " + kTeam + " waited"},
        {{"--wait", "--timeout", "-1", kExtension}, 64, "--timeout"},
        {{"--timeout", "5", kExtension}, 64, "--timeout requires --wait"},
        {{"--wait", "list"}, 64, "--wait needs a team or extension identifier"},
        // Approved ahead, the team's requests never wait: the wait ends at once.
        {{kTeam}, 0, "approved " + kTeam},
        {{"--wait", kTeam}, 0, "team " + kTeam + " is approved already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto outcome = runToEnd(approve_, c.args, daemon.env(), false);
        EXPECT_TRUE(outcome.status.exitedWith(c.status)) << outcome.status.code;
        // The text is looked for in one stream only, so a message printed to the wrong one fails
        // the case.
        EXPECT_NE((c.status == 0 ? outcome.out : outcome.err).find(c.says), std::string::npos)
            << outcome.out << outcome.err;
    }
    // Nothing creates this runtime directory, so no daemon can answer there. The status is 2, as
    // for a request that never came; only the text on stderr tells the two apart.
    const auto noDaemon = runToEnd(approve_, {"--wait", "--timeout", "0", kExtension},
                                   {{"HOSTOS_RUNTIME_DIR", dir_ / "none"}}, false);
    EXPECT_TRUE(noDaemon.status.exitedWith(2));
    EXPECT_NE(noDaemon.err.find("no platform daemon answered"), std::string::npos) << noDaemon.err;
}

}  // namespace
}  // namespace approvaltest
