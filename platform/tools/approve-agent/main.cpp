// hostos-approval-agent: the platform's approval prompt for the desktop session. Started with the
// session (an XDG autostart entry), it asks the user to Allow or Deny each system-extension request
// that waits for approval, for the daemon of HOSTOS_RUNTIME_DIR (default $XDG_RUNTIME_DIR/hostos).
// It runs until the session ends; the daemon may come and go meanwhile.
#include <QApplication>

#include "ApprovalAgent.h"
#include "cli/CommandLine.h"

int main(int argc, char** argv) {
    CLI::App app(
        "The platform's approval prompt: while the desktop session runs, shows a dialog naming "
        "the\n"
        "extension and its team whenever a system-extension request of the platform daemon of\n"
        "HOSTOS_RUNTIME_DIR waits for the user's approval. Allow approves the team (as\n"
        "hostos-approve TEAM does); Deny leaves the request waiting. Started with the session by\n"
        "its autostart entry; it needs a display.",
        "hostos-approval-agent");
    hostos::tools::useCommonStyle(app);
    if (const auto status = hostos::tools::parseCommandLine(app, argc, argv)) return *status;

    QApplication application(argc, argv);
    QApplication::setApplicationName("hostos-approval-agent");
    QApplication::setApplicationDisplayName("System extension approval");
    QApplication::setQuitOnLastWindowClosed(false);  // no window but the prompt, now and then
    hostos::approval::ApprovalAgent agent;
    agent.start();
    return QApplication::exec();
}
