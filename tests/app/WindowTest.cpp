// The application end to end, as a person uses it, on the real binaries and a private daemon: the
// window (offscreen) installs the camera through extmanager, waits for the approval that
// hostos-approve gives, streams a still picture through feedbridge, which an independent reader
// gets pixel for pixel while the preview shows it, and stops to black. Then the real program:
// a second start passes its source on, and SIGTERM leaves the camera black. On Wayland, the
// screen comes through the screen-cast portal (a stand-in on a private bus), a cancel shown in the
// window, a share streamed.
#include <signal.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "FramePixels.h"
#include "app/core/AppController.h"
#include "app/core/FilePictureSource.h"
#include "app/core/HeldPictureSource.h"
#if defined(ORVANE_HAVE_CAPTURE)
#include "app/core/PipeWirePictureSource.h"
#endif
#include "app/core/PreviewScaler.h"
#include "app/gui/MainWindow.h"
#include "app/gui/PreviewWidget.h"
#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "frames/Pattern.h"
#include "hostos/media.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"
#if defined(ORVANE_HAVE_CAPTURE)
#include "capture/PortalBus.h"
#include "capture/VideoSourceNode.h"
#endif

using namespace orvane::app;
using namespace std::chrono_literals;

namespace {

const QString kMacOS = QStringLiteral(ORVANE_APP_BUNDLE "/Contents/MacOS");

std::int64_t hostNowNS() {
    const cm::Time t = cm::clockGetTime(cm::clockGetHostTimeClock());
    return cm::timeConvertScale(t, 1'000'000'000, cm::kTimeRoundingMethod_RoundHalfAwayFromZero)
        .value;
}

struct Seen {
    std::int64_t arrival = 0;
    std::string hash;
    bool black = false;
};

// hostos-read --log: one JSON line per frame.
std::vector<Seen> readLog(const QString& path) {
    std::vector<Seen> frames;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return frames;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const auto j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
        if (j.is_discarded() || !line.endsWith('\n')) break;
        frames.push_back({j.value("arrival", std::int64_t{0}), j.value("fnv1a64", std::string()),
                          j["solid"].is_string() && j["solid"] == "000000ff"});
    }
    return frames;
}

std::string hashOf(std::span<const std::uint8_t> picture) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(orvane::frames::fnv1a64(picture)));
    return text;
}

QString headline(const MainWindow& window) {
    return window.findChild<QLabel*>(QStringLiteral("stateHeadline"))->text();
}

// The children of this process that run `name`.
std::vector<pid_t> childrenRunning(const char* name) {
    std::vector<pid_t> out;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        if (open < 0 || close < 0) continue;
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        if (text.mid(open + 1, close - open - 1) == name && rest.size() > 1 &&
            rest[1].toInt() == ::getpid()) {
            out.push_back(pid);
        }
    }
    return out;
}

// Reads `count` frames of the camera with a reader of its own.
std::vector<Seen> readFrames(const QString& log, int count) {
    QProcess reader;
    reader.start(QString::fromStdString(testsupport::binPath("hostos-read")),
                 {"--frames", QString::number(count), "--quiet", "--log", log});
    if (!reader.waitForStarted()) return {};
    while (reader.state() != QProcess::NotRunning) QTest::qWait(20);
    return readLog(log);
}

void click(const MainWindow& window, const char* name) {
    auto* b = window.findChild<QPushButton*>(QString::fromLatin1(name));
    QVERIFY(b != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(b->isEnabled(), 10000);
    QTest::mouseClick(b, Qt::LeftButton);
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void serviceNotRunningSaysHowToStartIt();
    void installStreamPreviewAndStop();
    void anotherWriterAKilledBridgeAndTheStoppedPicture();
    void anOutdatedCameraIsReplacedAndClosingWithoutATrayQuits();
    void secondStartPassesItsSourceAndSigtermLeavesBlack();
    void theScreenUnderXvfbReachesTheCamera();
#if defined(ORVANE_HAVE_CAPTURE)
    void theWaylandScreenIsSharedThroughThePortal();
#endif

  private:
    QTemporaryDir dir_;
    std::unique_ptr<testsupport::PrivateDaemon> daemon_;
    QString still_;
};

void WindowTest::initTestCase() {
    // A still of the frame's shape with detail in every corner: a gradient and a bright square.
    QImage still(640, 360, QImage::Format_RGB32);
    for (int y = 0; y < 360; ++y) {
        for (int x = 0; x < 640; ++x) still.setPixel(x, y, qRgb(x * 255 / 639, y * 255 / 359, 96));
    }
    for (int y = 40; y < 120; ++y) {
        for (int x = 440; x < 600; ++x) still.setPixel(x, y, qRgb(255, 255, 255));
    }
    still_ = dir_.filePath("still.png");
    QVERIFY(still.save(still_));
    daemon_ = std::make_unique<testsupport::PrivateDaemon>(
        testsupport::Env{{"HOSTOS_TRUST_ANCHORS", ORVANE_TEST_TRUST_ANCHORS}});
    daemon_->useInThisProcess();
    qputenv("HOSTOS_STATE_DIR", QByteArray::fromStdString(daemon_->stateDir()));
}

void WindowTest::serviceNotRunningSaysHowToStartIt() {
    const QByteArray runtime = qgetenv("HOSTOS_RUNTIME_DIR");
    qputenv("HOSTOS_RUNTIME_DIR", dir_.filePath("no-daemon-here").toUtf8());
    {
        Settings settings(dir_.filePath("settings.ini"));
        AppController controller(kMacOS, settings);
        MainWindow window(controller);
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(headline(window), QStringLiteral("Camera service not running"),
                                  10000);
        QVERIFY(window.findChild<QLabel*>("stateDetail")
                    ->text()
                    .contains("systemctl --user start hostosd"));
        QVERIFY(!window.findChild<QPushButton*>("install")->isEnabled());
        QVERIFY(!window.findChild<QPushButton*>("start")->isEnabled());
    }
    qputenv("HOSTOS_RUNTIME_DIR", runtime);
}

// Frames a reader must count in 3 s of a 30 fps camera. Under the address sanitizer, with the rest
// of its suite beside it, the camera's processes reach 25 to 26 a second (74 to 79 counted; alone
// they make the full rate): every frame is still checked pixel for pixel there.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kFramesInThreeSeconds = 60;
#else
constexpr std::size_t kFramesInThreeSeconds = 80;
#endif

void WindowTest::installStreamPreviewAndStop() {
    Settings settings(dir_.filePath("settings.ini"));
    AppController controller(kMacOS, settings);
    MainWindow window(controller);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE_WITH_TIMEOUT(headline(window), QStringLiteral("Not installed"), 10000);

    // Install: the first activation of the team waits for the person's approval.
    click(window, "install");
    QTRY_COMPARE_WITH_TIMEOUT(headline(window), QStringLiteral("Waiting for approval"), 20000);
    QVERIFY(window.findChild<QLabel*>("stateDetail")->text().contains("hostos-approve"));
    QProcess approve;
    approve.start(QString::fromStdString(testsupport::binPath("hostos-approve")),
                  {QString::fromLatin1(orvane::kExtensionIdentifier.data(),
                                       qsizetype(orvane::kExtensionIdentifier.size()))});
    QVERIFY(approve.waitForFinished(10000));
    QCOMPARE(approve.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(headline(window), QStringLiteral("Installed, ready"), 20000);
    QCOMPARE(controller.installedVersion(), controller.bundleVersion());

    // A still picture, started: the camera shows it, every frame, pixel for pixel.
    window.chooseFile(still_);
    click(window, "start");
    QTRY_COMPARE_WITH_TIMEOUT(controller.streamState(), StreamWorker::State::Live, 10000);
    QString error;
    const auto expected = FilePictureSource::open(still_, {}, &error);
    QVERIFY2(expected, qPrintable(error));
    apptest::Painted painted;
    const auto picture = painted.next(*expected);
    const std::string expectedHash = hashOf(picture);

    const QString log = dir_.filePath("streaming.jsonl");
    QProcess reader;
    reader.start(QString::fromStdString(testsupport::binPath("hostos-read")),
                 {"--seconds", "3", "--quiet", "--log", log});
    QTRY_COMPARE_WITH_TIMEOUT(reader.state(), QProcess::NotRunning, 20000);
    QCOMPARE(reader.exitCode(), 0);
    const auto frames = readLog(log);
    QVERIFY2(frames.size() >= kFramesInThreeSeconds, qPrintable(QString::number(frames.size())));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        QVERIFY2(frames[i].hash == expectedHash,
                 qPrintable(QStringLiteral("frame %1 is not the picture").arg(i)));
    }

    // The preview shows what the camera shows: the same picture, scaled once.
    const PreviewWidget& preview = *window.preview();
    QTRY_VERIFY_WITH_TIMEOUT(!preview.image().isNull(), 10000);
    const QImage shown = preview.image();
    QVERIFY(shown.width() >= 320);
    QCOMPARE(shown,
             scaleNearest(picture.data(), int(orvane::kFrameWidth), int(orvane::kFrameHeight),
                          orvane::kFrameBytesPerRow, shown.size()));
    QVERIFY(window.grab().save(QStringLiteral(ORVANE_TEST_OUTPUT "/app-window.png")));

    // Stop: the camera is black again.
    click(window, "start");
    QTRY_COMPARE_WITH_TIMEOUT(controller.streamState(), StreamWorker::State::Stopped, 10000);
    const QString after = dir_.filePath("stopped.jsonl");
    reader.start(QString::fromStdString(testsupport::binPath("hostos-read")),
                 {"--frames", "10", "--quiet", "--log", after});
    QTRY_COMPARE_WITH_TIMEOUT(reader.state(), QProcess::NotRunning, 20000);
    const auto black = readLog(after);
    QCOMPARE(black.size(), std::size_t{10});
    for (const Seen& frame : black) QVERIFY(frame.black);
    QTRY_VERIFY_WITH_TIMEOUT(preview.image().pixel(preview.image().width() / 2,
                                                   preview.image().height() / 2) == qRgb(0, 0, 0),
                             5000);
    controller.shutdown();
}

void WindowTest::anotherWriterAKilledBridgeAndTheStoppedPicture() {
    Settings settings(dir_.filePath("settings.ini"));
    AppController controller(kMacOS, settings);
    MainWindow window(controller);
    window.show();
    QTRY_COMPARE_WITH_TIMEOUT(headline(window), QStringLiteral("Installed, ready"), 10000);

    // Another program has the camera's one writer place: Start reads as busy, and stops.
    testsupport::ProcessOptions options;
    options.args = {"stream"};
    options.stdinPipe = true;
    auto other =
        std::make_unique<testsupport::Process>((kMacOS + "/feedbridge").toStdString(), options);
    QVERIFY(other->waitForStdoutLine(R"({"ready":true})", 10s));
    click(window, "start");
    QTRY_COMPARE_WITH_TIMEOUT(headline(window), QStringLiteral("In use by another program"), 10000);
    QCOMPARE(controller.streamState(), StreamWorker::State::Stopped);
    other->closeStdin();
    QVERIFY(other->waitFor(10s));
    other.reset();

    // A feedbridge that is killed is reported, and the window is back to stopped.
    click(window, "start");
    QTRY_COMPARE_WITH_TIMEOUT(controller.streamState(), StreamWorker::State::Live, 10000);
    const auto bridges = childrenRunning("feedbridge");
    QCOMPARE(bridges.size(), std::size_t{1});
    ::kill(bridges.front(), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(controller.streamState(), StreamWorker::State::Stopped, 10000);
    QVERIFY2(window.findChild<QLabel*>("message")->text().contains("stopped unexpectedly"),
             qPrintable(window.findChild<QLabel*>("message")->text()));
    QCOMPARE(headline(window), QStringLiteral("Installed, ready"));

    // While stopped, the camera shows the "paused" card instead of black, steadily.
    window.findChild<QCheckBox*>("idle")->click();
    QTRY_COMPARE_WITH_TIMEOUT(controller.streamState(), StreamWorker::State::Idle, 10000);
    QCOMPARE(headline(window), QStringLiteral("Showing the stopped picture"));
    const std::string card = hashOf(pausedCard());
    const auto paused = readFrames(dir_.filePath("paused.jsonl"), 15);
    QCOMPARE(paused.size(), std::size_t{15});
    for (const Seen& frame : paused)
        QCOMPARE(QString::fromStdString(frame.hash), QString::fromStdString(card));
    // Start and Stop go from it to the live source and back.
    click(window, "start");
    QTRY_COMPARE_WITH_TIMEOUT(controller.streamState(), StreamWorker::State::Live, 10000);
    click(window, "start");
    QTRY_COMPARE_WITH_TIMEOUT(controller.streamState(), StreamWorker::State::Idle, 10000);
    QVERIFY(window.grab().save(QStringLiteral(ORVANE_TEST_OUTPUT "/app-window-paused.png")));
    window.findChild<QCheckBox*>("idle")->click();
    QTRY_COMPARE_WITH_TIMEOUT(controller.streamState(), StreamWorker::State::Stopped, 10000);
    for (const Seen& frame : readFrames(dir_.filePath("unpaused.jsonl"), 5)) QVERIFY(frame.black);
    controller.shutdown();
}

void WindowTest::anOutdatedCameraIsReplacedAndClosingWithoutATrayQuits() {
    // The installed copy says it is an older version than the bundle's.
    const QString plist = QString::fromStdString(daemon_->stateDir()) + "/extensions/" +
                          QString::fromLatin1(orvane::kExtensionIdentifier.data(),
                                              qsizetype(orvane::kExtensionIdentifier.size())) +
                          ".systemextension/Contents/Info.plist";
    QProcess set;
    set.start(QString::fromStdString(testsupport::binPath("hostos-plist")),
              {"set", plist, "CFBundleShortVersionString", "0.9"});
    QVERIFY(set.waitForFinished(10000));
    QCOMPARE(set.exitCode(), 0);

    Settings settings(dir_.filePath("settings.ini"));
    AppController controller(kMacOS, settings);
    MainWindow window(controller);
    QSignalSpy messages(&controller, &AppController::messageChanged);
    window.show();
    // It activates again by itself, which replaces the installed copy with the bundle's.
    QTRY_VERIFY_WITH_TIMEOUT(controller.installedVersion() == controller.bundleVersion(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(headline(window), QStringLiteral("Installed, ready"), 20000);
    QStringList seen;
    for (const auto& m : messages) seen << m.at(0).toString();
    QVERIFY2(seen.contains(QStringLiteral("Updating the camera from version 0.9 to %1…")
                               .arg(controller.bundleVersion())),
             qPrintable(seen.join(" | ")));
    QVERIFY(seen.contains(QStringLiteral("The camera is installed.")));

    // The offscreen platform has no tray: closing the window quits.
    QVERIFY(!window.hasTray());
    QSignalSpy quit(&window, &MainWindow::quitRequested);
    window.close();
    QCOMPARE(quit.count(), 1);
    controller.shutdown();
}

void WindowTest::secondStartPassesItsSourceAndSigtermLeavesBlack() {
    const testsupport::Env env{{"QT_QPA_PLATFORM", "offscreen"},
                               {"XDG_CONFIG_HOME", dir_.filePath("config").toStdString()},
                               {"HOSTOS_STATE_DIR", daemon_->stateDir()}};
    const std::string program = (kMacOS + "/orvane-camera").toStdString();
    const std::string log = dir_.filePath("program.jsonl").toStdString();
    testsupport::Process reader(testsupport::binPath("hostos-read"),
                                {"--seconds", "60", "--quiet", "--log", log}, env);
    testsupport::Process first(program, {"--source", "test-pattern", "--start", "--hidden"}, env);
    // The test picture arrives (its pictures differ from frame to frame).
    QVERIFY(testsupport::waitUntil(
        [&] {
            const auto frames = readLog(QString::fromStdString(log));
            return frames.size() >= 3 && !frames.back().black &&
                   frames.back().hash != frames[frames.size() - 2].hash;
        },
        20s));

    // A second start hands its source to the first and ends.
    testsupport::Process second(program, {"--source", still_.toStdString()}, env);
    const auto secondStatus = second.waitFor(20s);
    QVERIFY(secondStatus && secondStatus->exitedWith(0));
    QString error;
    const auto expected = FilePictureSource::open(still_, {}, &error);
    apptest::Painted painted;
    const std::string stillHash = hashOf(painted.next(*expected));
    QVERIFY(testsupport::waitUntil(
        [&] {
            const auto frames = readLog(QString::fromStdString(log));
            return !frames.empty() && frames.back().hash == stillHash;
        },
        20s));
    QVERIFY(first.running());

    // SIGTERM: feedbridge goes with the program, and the camera shows black.
    first.kill(SIGTERM);
    const auto status = first.waitFor(10s);
    const std::int64_t endedNS = hostNowNS();
    QVERIFY(status && status->exitedWith(0));
    QVERIFY(testsupport::waitUntil(
        [&] {
            const auto frames = readLog(QString::fromStdString(log));
            return !frames.empty() && frames.back().arrival > endedNS + 600'000'000;
        },
        10s));
    int late = 0;
    for (const Seen& frame : readLog(QString::fromStdString(log))) {
        if (frame.arrival > endedNS + 250'000'000 && !frame.black) ++late;
    }
    QCOMPARE(late, 0);
}

void WindowTest::theScreenUnderXvfbReachesTheCamera() {
    // The real program on an X display of its own, streaming that screen: its own window.
    testsupport::Process xvfb(
        "/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    QVERIFY(
        xvfb.waitForOutput([](const std::string& out,
                              const std::string&) { return out.find('\n') != std::string::npos; },
                           20s));
    const std::string display = ":" + xvfb.stdoutLines().front();
    const testsupport::Env env{{"DISPLAY", display},
                               {"XDG_CONFIG_HOME", dir_.filePath("screen-config").toStdString()},
                               {"HOSTOS_STATE_DIR", daemon_->stateDir()}};
    testsupport::Process app((kMacOS + "/orvane-camera").toStdString(),
                             {"--source", "screen", "--start"}, env);
    const QString log = dir_.filePath("screen.jsonl");
    QVERIFY(testsupport::waitUntil(
        [&] {
            const auto frames = readFrames(log, 1);
            return !frames.empty() && !frames.front().black;
        },
        20s));
    app.kill(SIGTERM);
    const auto status = app.waitFor(10s);
    QVERIFY(status && status->exitedWith(0));
}

#if defined(ORVANE_HAVE_CAPTURE)
void WindowTest::theWaylandScreenIsSharedThroughThePortal() {
    using namespace orvane::capture::test;
    // The monitor the portal shares: a node of a private PipeWire session.
    testsupport::PrivatePipeWire pw;
    auto monitor = publishVideoSource("node.name=portal-screen", pw.env());
    QVERIFY(pw.waitForNode("portal-screen"));
    const std::uint32_t node = nodeId("portal-screen", pw.env());
    QVERIFY(node != 0);
    const std::string socket = pw.dir() + "/run/bus";
    const std::string remote = pw.dir() + "/run/pipewire-0";
    auto bus = startSessionBus(socket);
    QVERIFY(bus);
    const std::string address = "unix:path=" + socket;
    ScopedEnvironment wayland({{"WAYLAND_DISPLAY", "wayland-test"},
                               {"XDG_SESSION_TYPE", "wayland"},
                               {"DBUS_SESSION_BUS_ADDRESS", address}});
    auto portal = startFakePortal(address, remote, {"--answer", "1"});
    QVERIFY(portal);

    Settings settings(dir_.filePath("wayland-settings.ini"));
    AppController controller(kMacOS, settings);
    MainWindow window(controller);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE_WITH_TIMEOUT(headline(window), QStringLiteral("Installed, ready"), 20000);
    auto* sources = window.findChild<QComboBox*>("source");
    const int screen = sources->findData(QStringLiteral("screen"));
    QVERIFY(screen >= 0);
    QVERIFY(sources->itemData(screen, Qt::UserRole - 1).isNull());  // selectable
    sources->setCurrentIndex(screen);
    emit sources->activated(screen);
    QCOMPARE(controller.source(), QStringLiteral("screen"));

    // Cancelled in the desktop's dialog: the reason on the window's message line, and stopped.
    auto* message = window.findChild<QLabel*>("message");
    click(window, "start");
    QTRY_COMPARE_WITH_TIMEOUT(
        message->text(),
        QStringLiteral("The screen was not shared (screen sharing was cancelled)."), 10000);
    QCOMPARE(controller.streamState(), StreamWorker::State::Stopped);

    // Shared: the monitor's picture reaches the camera; stopping closes the portal's session.
    portal.reset();  // the portal's name is free again once it has gone
    portal = startFakePortal(address, remote, {"--node", std::to_string(node)});
    QVERIFY(portal);
    click(window, "start");
    QTRY_COMPARE_WITH_TIMEOUT(controller.streamState(), StreamWorker::State::Live, 20000);
    // The camera shows the node's picture (black until PipeWire links it and its first picture
    // comes), framed as chosen: a new framing keeps the share streaming.
    const auto nodePicture = [&](PictureOptions::Fit fit) {
        ScopedEnvironment session(pw.env());
        PictureOptions options;
        options.fit = fit;
        QString error;
        auto reference = PipeWirePictureSource::open("portal-screen", QString(), options, &error);
        apptest::Painted painted;
        std::span<const std::uint8_t> picture;
        if (!reference || !QTest::qWaitFor([&] {
                picture = painted.next(*reference);
                return !picture.empty() && picture[(360 * 1280 + 640) * 4] != 0;
            }))
            return std::string();
        return hashOf(picture);
    };
    const auto shows = [&](const std::string& hash) {
        return !hash.empty() && testsupport::waitUntil(
                                    [&] {
                                        const auto frames =
                                            readFrames(dir_.filePath("wayland.jsonl"), 1);
                                        return !frames.empty() && frames.front().hash == hash;
                                    },
                                    20s);
    };
    QVERIFY(shows(nodePicture(PictureOptions::Fit::Letterbox)));
    auto* fit = window.findChild<QComboBox*>("fit");
    fit->setCurrentIndex(fit->findData(int(PictureOptions::Fit::Crop)));
    emit fit->activated(fit->currentIndex());
    QVERIFY(shows(nodePicture(PictureOptions::Fit::Crop)));
    QCOMPARE(controller.streamState(), StreamWorker::State::Live);
    QVERIFY(message->text().isEmpty());
    QVERIFY(window.grab().save(QStringLiteral(ORVANE_TEST_OUTPUT "/app-window-wayland.png")));
    click(window, "start");
    QTRY_COMPARE_WITH_TIMEOUT(controller.streamState(), StreamWorker::State::Stopped, 10000);
    QVERIFY2(portal->waitForOutput(
                 [](const std::string& out, const std::string&) {
                     return out.find("\nClose ") != std::string::npos;
                 },
                 10s),
             portal->stdoutText().c_str());
    controller.shutdown();
}
#endif

int main(int argc, char** argv) {
#if defined(__SANITIZE_THREAD__)
    // Work crosses threads here through Qt's queued events (the controller to the streaming
    // worker and the probe), which Debian's Qt hands over under its own futex-based mutex in
    // libQt6Core, built without the thread sanitizer: every object passed that way then reads as
    // a race. The logic and source tests run under it; this one runs under the default and
    // address-sanitizer presets, and CTest shows it skipped here.
    std::fputs("SKIP: Qt's event queue is not instrumented for the thread sanitizer\n", stderr);
    return 77;  // the test's SKIP_RETURN_CODE
#endif
    // A window test shows its windows on no screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "WindowTest.moc"
