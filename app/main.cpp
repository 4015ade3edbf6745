// orvane-camera: the Orvane Camera application.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "app/core/AppController.h"
#include "app/core/CommandLine.h"
#include "app/core/SingleInstance.h"
#include "app/gui/MainWindow.h"

namespace {

// The handler writes to end 1 and the event loop watches end 0.
int gSignalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed. Qt may not
// be called here, so one byte wakes the event loop, which then quits in the ordinary way.
void onTerminate(int) {
    const char byte = 1;
    (void)!::write(gSignalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    // Parsed before QApplication is constructed, so usage errors, help and version are answered
    // without a display.
    const auto line = orvane::app::parseCommandLine(arguments);
    if (!line.error.isEmpty()) {
        std::fprintf(stderr, "orvane-camera: %s\n%s", qPrintable(line.error),
                     qPrintable(orvane::app::usageText()));
        return 64;
    }
    if (line.help) {
        std::fputs(qPrintable(orvane::app::usageText()), stdout);
        return 0;
    }
    if (line.version) {
        std::printf("orvane-camera %s\n", ORVANE_APP_VERSION);
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane Camera"));
    QApplication::setApplicationVersion(QStringLiteral(ORVANE_APP_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("com.orvane.desktop"));
    // Otherwise Qt would end the program when its last visible window closes, even if that only
    // hides it into the tray. Quitting therefore takes an explicit request.
    QApplication::setQuitOnLastWindowClosed(false);

    orvane::app::SingleInstance instance;
    // When claim returns false, this process ends with success before a controller or window is
    // built.
    if (!instance.claim(orvane::app::toArguments(line))) return 0;

    std::signal(SIGPIPE, SIG_IGN);  // a feedbridge that went is seen in its exit status
    // SIGTERM and SIGINT quit as Quit does: feedbridge is ended and the camera shows black.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) == 0) {
        // The handlers go in only once the socket pair exists, since they write to it.
        struct sigaction action {};
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    QSocketNotifier terminate(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminate, &QSocketNotifier::activated, &app, &QApplication::quit);

    orvane::app::Settings settings;
    orvane::app::AppController controller(QCoreApplication::applicationDirPath(), settings);
    // The window keeps a reference to the controller; declared after it, the window is destroyed
    // first.
    orvane::app::MainWindow window(controller);
    if (line.start && line.hidden) {
        // Nobody sees a window: a start that cannot reach the camera ends the program.
        QObject::connect(&controller, &orvane::app::AppController::startFailed, &app,
                         [](const QString& why) {
                             std::fprintf(stderr, "orvane-camera: %s\n", qPrintable(why));
                             QCoreApplication::exit(1);
                         });
    }
    QObject::connect(&window, &orvane::app::MainWindow::quitRequested, &app, &QApplication::quit);
    QObject::connect(&instance, &orvane::app::SingleInstance::argumentsReceived, &window,
                     [&](const QStringList& again) {
                         // Arguments received from another start act on this running instance;
                         // with hidden set, the window is left as it is.
                         const auto next = orvane::app::parseCommandLine(again);
                         controller.applyCommandLine(next);
                         if (!next.hidden) window.bringToFront();
                     });
    // Also emitted when the event loop ends through a signal or through exit(1), so shutdown runs
    // on those routes too, while the controller and window still exist.
    QObject::connect(&app, &QApplication::aboutToQuit, &controller,
                     &orvane::app::AppController::shutdown);
    controller.applyCommandLine(line);
    if (!line.hidden) window.show();
    return app.exec();
}
