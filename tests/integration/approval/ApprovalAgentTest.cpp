// The approval agent as a person meets it, on the offscreen platform: a real activation waits on a
// private daemon, the agent's prompt appears naming the extension and its team, a click answers it
// (Qt Test on the real widgets), and the activation completes, or keeps waiting.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>

#include "ApprovalAgent.h"
#include "SigningWorld.h"
#include "TestBundle.h"
#include "common/Identifiers.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"

namespace approvaltest {
namespace {

using hostos::approval::ApprovalAgent;
using hostos::approval::ApprovalDialog;
using managertest::runToEnd;
using managertest::stateLine;
using nlohmann::json;
using testsupport::PrivateDaemon;

const std::string kExtension(orvane::kExtensionIdentifier);
const std::string kTeam(signingtest::kOwnTeam);
constexpr int kBoundMs = 20'000;  // a safety net for what crosses processes

// The agent's prompt on the screen, if one is.
ApprovalDialog* visiblePrompt() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<ApprovalDialog*>(widget);
        if (dialog != nullptr && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

void click(ApprovalDialog* prompt, const char* button) {
    auto* widget = prompt->findChild<QPushButton*>(button);
    ASSERT_NE(widget, nullptr) << button;
    QTest::mouseClick(widget, Qt::LeftButton);
}

bool ended(testsupport::Process& process) {
    return QTest::qWaitFor([&] { return !process.running(); }, kBoundMs);
}

std::string waitingList(const PrivateDaemon& daemon) {
    return runToEnd(testsupport::binPath("hostos-approve"), {"list"}, daemon.env(), false).out;
}

class ApprovalAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signingtest::SigningWorld::get();
        daemon_.useInThisProcess();
        agent_.start();
    }
    signingtest::TempDir dir_;
    managertest::TestBundle bundle_{dir_.path(), "Orvane.app"};
    PrivateDaemon daemon_;
    ApprovalAgent agent_{50};
};

TEST_F(ApprovalAgentTest, AllowApprovesTheTeamAndTheActivationCompletes) {
    testsupport::Process extmanager(bundle_.extmanager(), {"activate"}, daemon_.env());
    ASSERT_TRUE(QTest::qWaitFor([] { return visiblePrompt() != nullptr; }, kBoundMs))
        << daemon_.log();
    ApprovalDialog* prompt = visiblePrompt();
    const QString details = prompt->findChild<QLabel*>("details")->text();
    EXPECT_TRUE(details.contains(QString::fromStdString(kExtension))) << details.toStdString();
    EXPECT_TRUE(details.contains(QString::fromStdString(kTeam))) << details.toStdString();
    EXPECT_TRUE(details.contains(QString::number(extmanager.pid()))) << details.toStdString();
    QDir().mkpath(ORVANE_TEST_OUTPUT);
    EXPECT_TRUE(prompt->grab().save(ORVANE_TEST_OUTPUT "/approval-dialog.png"));

    click(prompt, "allow");
    ASSERT_TRUE(ended(extmanager));
    EXPECT_EQ(managertest::jsonLines(extmanager.stdoutText()),
              (std::vector<json>{stateLine("approval-required"), stateLine("completed")}));
    EXPECT_EQ(visiblePrompt(), nullptr);
    EXPECT_NE(waitingList(daemon_).find("approved team " + kTeam), std::string::npos);
}

TEST_F(ApprovalAgentTest, DenyLeavesTheRequestWaitingAndANewRequestIsAskedAgain) {
    testsupport::Process first(bundle_.extmanager(), {"activate"}, daemon_.env());
    ASSERT_TRUE(QTest::qWaitFor([] { return visiblePrompt() != nullptr; }, kBoundMs));
    // Enter, pressed without looking, answers Deny: it is the focused, default button.
    QTest::keyClick(visiblePrompt(), Qt::Key_Return);
    EXPECT_EQ(visiblePrompt(), nullptr);
    // Several answers of the daemon later, the request still waits and is not asked again.
    QSignalSpy updates(&agent_, &ApprovalAgent::updated);
    ASSERT_TRUE(QTest::qWaitFor([&] { return updates.count() >= 3; }, kBoundMs));
    EXPECT_EQ(visiblePrompt(), nullptr);
    EXPECT_NE(waitingList(daemon_).find("waiting " + kExtension + " team " + kTeam + " pid " +
                                        std::to_string(first.pid())),
              std::string::npos);
    EXPECT_TRUE(first.running());

    // A new activation takes the old one's place and is asked for; Deny leaves it waiting too.
    testsupport::Process second(bundle_.extmanager(), {"activate"}, daemon_.env());
    ASSERT_TRUE(QTest::qWaitFor([] { return visiblePrompt() != nullptr; }, kBoundMs));
    EXPECT_TRUE(visiblePrompt()->findChild<QLabel*>("details")->text().contains(
        QString::number(second.pid())));
    ASSERT_TRUE(ended(first));
    EXPECT_EQ(managertest::jsonLines(first.stdoutText()).back(), managertest::failedLine(12));
    click(visiblePrompt(), "deny");
    EXPECT_EQ(visiblePrompt(), nullptr);
    EXPECT_TRUE(second.running());

    // Approved in a terminal while the next one's prompt is open, the prompt goes by itself.
    testsupport::Process third(bundle_.extmanager(), {"activate"}, daemon_.env());
    ASSERT_TRUE(QTest::qWaitFor([] { return visiblePrompt() != nullptr; }, kBoundMs));
    ASSERT_TRUE(ended(second));
    EXPECT_TRUE(runToEnd(testsupport::binPath("hostos-approve"), {kTeam}, daemon_.env(), false)
                    .status.exitedWith(0));
    EXPECT_TRUE(QTest::qWaitFor([] { return visiblePrompt() == nullptr; }, kBoundMs));
    ASSERT_TRUE(ended(third));
    EXPECT_EQ(managertest::jsonLines(third.stdoutText()).back(), stateLine("completed"));
}

// The real program, twice for one daemon: the second ends at once, saying so; one for another
// daemon runs beside the first.
TEST(ApprovalAgentProgram, RunsOncePerDaemon) {
    signingtest::TempDir dir;
    const auto agentFor = [&](const std::string& runtime) {
        return testsupport::Env{{"XDG_RUNTIME_DIR", dir.path()},
                                {"HOSTOS_RUNTIME_DIR", dir / runtime},
                                {"QT_QPA_PLATFORM", "offscreen"}};
    };
    const auto locks = [&] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            n += entry.path().filename().string().starts_with("hostos-approval-agent-");
        }
        return n;
    };
    const std::string agent = testsupport::binPath("hostos-approval-agent");
    testsupport::Process first(agent, {}, agentFor("one"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return locks() == 1; }, std::chrono::seconds(20)));

    const auto second = runToEnd(agent, {}, agentFor("one"), false);
    EXPECT_TRUE(second.status.exitedWith(0));
    EXPECT_NE(second.out.find("one runs already for the daemon at " + (dir / "one")),
              std::string::npos)
        << second.out << second.err;
    EXPECT_TRUE(first.running());

    testsupport::Process other(agent, {}, agentFor("two"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return locks() == 2; }, std::chrono::seconds(20)));
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(other.running());
}

}  // namespace
}  // namespace approvaltest

int main(int argc, char** argv) {
    // The prompt is a real window, on Qt's offscreen platform.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
