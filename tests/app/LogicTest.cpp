// The application's logic on recorded tool output: lines split as they arrive, each line read,
// the camera's state from whole runs of both tools, every error code in words, the 30 fps
// schedule and the acknowledgement rate on a virtual clock, and the command line.
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "app/core/CameraState.h"
#include "app/core/CommandLine.h"
#include "app/core/ErrorText.h"
#include "app/core/FramePacer.h"
#include "app/core/LineSplitter.h"
#include "app/core/PreviewScaler.h"
#include "app/core/Settings.h"
#include "app/core/ToolLines.h"

using namespace orvane::app;
using namespace std::chrono_literals;

// Feeds recorded tool lines, chosen clock times, painted pixels and argument lists to the
// application's core code and compares the results with fixed values. A slot ending in _data fills
// a table, and the slot of the same name runs once for each row, fetching columns by name and
// type, so both must change together. Parsed kinds travel as int, while CameraSummary::Status is a
// column type of its own and needs this declaration. The state test joins the parts: tool lines go
// through both parsers into CameraFacts, and summarize() turns those into what the user sees. The
// slots share no members, so each can run alone.
Q_DECLARE_METATYPE(CameraSummary::Status)

class LogicTest : public QObject {
    Q_OBJECT
  private slots:
    void splitterKeepsThePartialTailAtEveryCut();
    void bridgeLines_data();
    void bridgeLines();
    void managerLines_data();
    void managerLines();
    void stateFromRecordedRuns_data();
    void stateFromRecordedRuns();
    void everyErrorCodeHasItsOwnSentence();
    void pacerKeepsAnAbsoluteScheduleAndSkipsAfterAStall();
    void rateMeterCountsTheLastSecond();
    void previewScaleKeepsTheShapeAndTakesCentres_data();
    void previewScaleKeepsTheShapeAndTakesCentres();
    void settingsSurviveARestart();
    void commandLine_data();
    void commandLine();
};

// Cuts the 41 bytes into three pieces at every pair of positions, 903 pairs in all, empty pieces
// included. A cut at 14, for example, leaves the first newline to the second piece, and the ready
// line may come out only then.
void LogicTest::splitterKeepsThePartialTailAtEveryCut() {
    const QByteArray output = "{\"ready\":true}\n{\"ack\":1}\n\n{\"ack\":2}\n{\"err";
    // The blank line between the two acks counts as a line of its own, and the unfinished last one
    // is not in the list because no newline has ended it.
    const QList<QByteArray> expected{"{\"ready\":true}", "{\"ack\":1}", "", "{\"ack\":2}"};
    for (qsizetype cut = 0; cut <= output.size(); ++cut) {
        for (qsizetype second = cut; second <= output.size(); ++second) {
            // A new splitter for each pair: the tail kept from the round before would otherwise
            // run into the first line of this one.
            LineSplitter splitter;
            QList<QByteArray> lines = splitter.feed(output.first(cut));
            lines += splitter.feed(output.sliced(cut, second - cut));
            lines += splitter.feed(output.sliced(second));
            QCOMPARE(lines, expected);
            // The unfinished end stays readable after the last piece, so a tool that dies in the
            // middle of a line still leaves its last words.
            QCOMPARE(splitter.tail(), QByteArray("{\"err"));
        }
    }
}

// The ack column is compared in every row, so it also fixes what the parser leaves in the field
// when a line has no usable ack: 0.
void LogicTest::bridgeLines_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<quint64>("ack");
    QTest::addColumn<QString>("text");
    using K = BridgeLine::Kind;
    QTest::newRow("ready") << QByteArray(R"({"ready":true})") << int(K::Ready) << 0ull << "";
    QTest::newRow("ack 0") << QByteArray(R"({"ack":0})") << int(K::Ack) << 0ull << "";
    // The largest 64-bit value, 2^64 - 1. A double has 53 bits of precision and would round it up
    // to 2^64, so the number must not pass through one on its way to the result.
    QTest::newRow("ack beyond a double's digits") << QByteArray(R"({"ack":18446744073709551615})")
                                                  << int(K::Ack) << 18446744073709551615ull << "";
    QTest::newRow("error") << QByteArray(R"({"error":"CAMERA_IO_ERROR"})") << int(K::Error) << 0ull
                           << "CAMERA_IO_ERROR";
    // The raw string hands the parser the backslashes themselves, so the escapes are decoded by
    // parseBridgeLine() and not by the C++ compiler.
    QTest::newRow("error with escapes") << QByteArray(R"({"error":"bad_alloc \u00e9\"x\""})")
                                        << int(K::Error) << 0ull << "bad_alloc é\"x\"";
    QTest::newRow("status, members in any order")
        << QByteArray(R"({"writable":false,"installed":true})") << int(K::Status) << 0ull << "";
    // Refused, not wrapped: -1 forced into an unsigned 64-bit number would be the very value that
    // the row with the largest ack accepts.
    QTest::newRow("negative ack") << QByteArray(R"({"ack":-1})") << int(K::Unknown) << 0ull << "";
    // The member's value counts as well as its name: only true makes a Ready line.
    QTest::newRow("not ready") << QByteArray(R"({"ready":false})") << int(K::Unknown) << 0ull << "";
    // The number is complete but the object is not, so the line is Unknown and the 1 must not show
    // up in ack.
    QTest::newRow("cut short") << QByteArray(R"({"ack":1)") << int(K::Unknown) << 0ull << "";
    QTest::newRow("not an object") << QByteArray("[1]") << int(K::Unknown) << 0ull << "";
    QTest::newRow("empty") << QByteArray() << int(K::Unknown) << 0ull << "";
}

void LogicTest::bridgeLines() {
    QFETCH(QByteArray, line);
    QFETCH(int, kind);
    QFETCH(quint64, ack);
    QFETCH(QString, text);
    const BridgeLine parsed = parseBridgeLine(line);
    QCOMPARE(int(parsed.kind), kind);
    QCOMPARE(quint64(parsed.ack), ack);
    QCOMPARE(parsed.error, text);
    // The two members have no columns, so their expected values stand here; another Status row
    // would have to hold the same pair or bring columns for them.
    if (parsed.kind == BridgeLine::Kind::Status) {
        QVERIFY(parsed.installed);
        QVERIFY(!parsed.writable);
    }
}

// The last column is read according to the kind: the version for an Inspect line, otherwise the
// error domain, or the reason where there is no domain.
void LogicTest::managerLines_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("code");  // -1: none
    QTest::addColumn<QString>("domainOrReason");
    using K = ManagerLine::Kind;
    QTest::newRow("approval") << QByteArray(R"({"state":"approval-required"})")
                              << int(K::ApprovalRequired) << -1ll << "";
    QTest::newRow("completed") << QByteArray(R"({"state":"completed"})") << int(K::Completed)
                               << -1ll << "";
    QTest::newRow("reboot") << QByteArray(R"({"state":"reboot-required"})")
                            << int(K::RebootRequired) << -1ll << "";
    QTest::newRow("failed, members in any order")
        << QByteArray(R"({"domain":"OSSystemExtensionErrorDomain","state":"failed","code":8})")
        << int(K::Failed) << 8ll << "OSSystemExtensionErrorDomain";
    // A refusal carries a reason and neither code nor domain, so code must stay without a value
    // instead of becoming 0.
    QTest::newRow("refusal") << QByteArray(
                                    R"({"reason":"invalid-containing-app","state":"failed"})")
                             << int(K::Failed) << -1ll << "invalid-containing-app";
    QTest::newRow("inspect")
        << QByteArray(
               R"({"applicationBundle":true,"containingApp":"com.orvane.desktop","extensionEmbedded":true,"version":"1.0.0"})")
        << int(K::Inspect) << -1ll << "1.0.0";
    // State names are matched with their case: "Completed" is not "completed".
    QTest::newRow("unknown state")
        << QByteArray(R"({"state":"Completed"})") << int(K::Unknown) << -1ll << "";
    QTest::newRow("garbage") << QByteArray("state=completed") << int(K::Unknown) << -1ll << "";
}

void LogicTest::managerLines() {
    QFETCH(QByteArray, line);
    QFETCH(int, kind);
    QFETCH(qint64, code);
    QFETCH(QString, domainOrReason);
    const ManagerLine parsed = parseManagerLine(line);
    QCOMPARE(int(parsed.kind), kind);
    // An absent code is turned into -1 for the comparison, so no row can use -1 as a real code.
    QCOMPARE(parsed.code.value_or(-1), code);
    if (parsed.kind == ManagerLine::Kind::Inspect) {
        QCOMPARE(parsed.version, domainOrReason);
        QVERIFY(parsed.applicationBundle && parsed.extensionEmbedded);
        QCOMPARE(parsed.containingApp, QStringLiteral("com.orvane.desktop"));
    } else {
        // The domain comes first: a row whose line held both would be compared by its domain
        // alone.
        QCOMPARE(parsed.domain.isEmpty() ? parsed.reason : parsed.domain, domainOrReason);
    }
}

// A run is a list of events as the controller applies them: "daemon:0|1", "camera:0|1",
// "install", "remove", "manager:<line>", "managerEnd", "stream:starting|live|idle|stopped",
// "bridge:<line>" (a line before the ready line ends the stream attempt).
void LogicTest::stateFromRecordedRuns_data() {
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<CameraSummary::Status>("status");
    QTest::addColumn<QString>("detailHolds");
    QTest::addColumn<QString>("buttons");  // install, remove, start: 1 enabled, 0 not
    using S = CameraSummary::Status;
    // With no events the facts stay as constructed. Checking here and ServiceNotRunning in the
    // next row show that a daemon not asked yet is told apart from one that does not answer.
    QTest::newRow("nothing known yet") << QStringList{} << S::Checking << ""
                                       << "000";
    QTest::newRow("no daemon") << QStringList{"daemon:0"} << S::ServiceNotRunning
                               << "systemctl --user start hostosd"
                               << "000";
    QTest::newRow("not installed")
        << QStringList{"daemon:1", "camera:0"} << S::NotInstalled << "Install"
        << "100";
    // No camera event has come yet, and the wait for approval is reported all the same, with all
    // three buttons off while the request runs.
    QTest::newRow("approval") << QStringList{"daemon:1", "install",
                                             R"(manager:{"state":"approval-required"})"}
                              << S::WaitingForApproval
                              << "hostos-approve --wait com.orvane.camera-extension"
                              << "000";
    // The completed line changes no fact by itself. managerEnd clears the request and the
    // approval, and the camera's appearance then makes the state Ready.
    QTest::newRow("installed after approval")
        << QStringList{"daemon:1",
                       "install",
                       R"(manager:{"state":"approval-required"})",
                       R"(manager:{"state":"completed"})",
                       "managerEnd",
                       "camera:1"}
        << S::Ready << "Start"
        << "111";
    // The removal is accepted but the camera is still published, so the state is RemovalPending
    // and not NotInstalled, and the buttons stay enabled.
    QTest::newRow("removal while read")
        << QStringList{"daemon:1", "camera:1", "remove", R"(manager:{"state":"reboot-required"})",
                       "managerEnd"}
        << S::RemovalPending << "stop"
        << "111";
    // Nothing in the run clears removalPending, so the camera's absence has to win over it in
    // summarize().
    QTest::newRow("removal completes when the camera goes")
        << QStringList{"daemon:1",   "camera:1", "remove", R"(manager:{"state":"reboot-required"})",
                       "managerEnd", "camera:0"}
        << S::NotInstalled << "Install"
        << "100";
    // The error comes with no ready line before it, which is what marks the writer's place as
    // taken. The later stream:stopped must not hide that.
    QTest::newRow("another writer")
        << QStringList{"daemon:1", "camera:1", "stream:starting",
                       R"(bridge:{"error":"CAMERA_IO_ERROR"})", "stream:stopped"}
        << S::Busy << "Another program"
        << "111";
    // The same error as in the row above, and writerPlaceTaken is still true at the end, as is
    // cameraPublished. The lost daemon must outrank both.
    QTest::newRow("io error with no daemon is the service")
        << QStringList{"daemon:1",        "camera:1",
                       "stream:starting", R"(bridge:{"error":"CAMERA_IO_ERROR"})",
                       "stream:stopped",  "daemon:0"}
        << S::ServiceNotRunning << "hostosd"
        << "000";
    QTest::newRow("streaming") << QStringList{"daemon:1", "camera:1", "stream:starting",
                                              R"(bridge:{"ready":true})", "stream:live"}
                               << S::Streaming << "Orvane Camera"
                               << "111";
    QTest::newRow("the stopped picture holds the writer place")
        << QStringList{"daemon:1", "camera:1", "stream:idle"} << S::ShowingIdlePicture
        << "one picture source"
        << "111";
}

// Applies a row's events in order to one CameraFacts and summarizes once at the end, so a row
// checks the state it arrives at and not those it passes through. The rules that turn a parsed
// line into a fact stand in this loop; summarize() sees only the facts.
void LogicTest::stateFromRecordedRuns() {
    QFETCH(QStringList, events);
    QFETCH(CameraSummary::Status, status);
    QFETCH(QString, detailHolds);
    QFETCH(QString, buttons);
    CameraFacts facts;
    // Set by the first ready line and kept to the end of the run, which is enough because each row
    // holds at most one stream attempt.
    bool ready = false;
    for (const QString& e : events) {
        // Everything after the first colon, later colons included: "manager:{"state":"completed"}"
        // gives the whole JSON object.
        const QString value = e.section(QLatin1Char(':'), 1);
        if (e.startsWith("daemon:")) facts.daemonAnswers = value == "1";
        if (e.startsWith("camera:")) facts.cameraPublished = value == "1";
        if (e == "install") facts.request = CameraFacts::Request::Installing;
        if (e == "remove") facts.request = CameraFacts::Request::Removing;
        // The colon in the prefix keeps "managerEnd" out of this branch.
        if (e.startsWith("manager:")) {
            const ManagerLine line = parseManagerLine(value.toUtf8());
            if (line.kind == ManagerLine::Kind::ApprovalRequired) facts.approvalRequired = true;
            if (line.kind == ManagerLine::Kind::RebootRequired) facts.removalPending = true;
        }
        // The tool's end closes the request and any wait for approval. removalPending is left
        // alone, because the removal is still outstanding after the tool has gone.
        if (e == "managerEnd") {
            facts.request = CameraFacts::Request::None;
            facts.approvalRequired = false;
        }
        if (e.startsWith("bridge:")) {
            const BridgeLine line = parseBridgeLine(value.toUtf8());
            if (line.kind == BridgeLine::Kind::Ready) ready = true;
            // Only an I/O error before the ready line means that someone else holds the writer's
            // place. After it, the same code sets the fact to false.
            if (line.kind == BridgeLine::Kind::Error)
                facts.writerPlaceTaken = !ready && line.error == "CAMERA_IO_ERROR";
        }
        if (e == "stream:starting") facts.stream = CameraFacts::Stream::Starting;
        if (e == "stream:live") facts.stream = CameraFacts::Stream::Live;
        if (e == "stream:idle") facts.stream = CameraFacts::Stream::Idle;
        if (e == "stream:stopped") facts.stream = CameraFacts::Stream::Stopped;
    }
    const CameraSummary s = summarize(facts);
    QCOMPARE(s.status, status);
    QVERIFY2(s.detail.contains(detailHolds), qPrintable(s.detail));
    QVERIFY(!s.headline.isEmpty());
    const QString shown = QString::number(int(s.canInstall)) + QString::number(int(s.canRemove)) +
                          QString::number(int(s.canStart));
    QCOMPARE(shown, buttons);
}

// Collects each sentence in a set as it goes, so a code that shares its words with an earlier one
// fails by name.
void LogicTest::everyErrorCodeHasItsOwnSentence() {
    const QStringList bridgeCodes{"CAMERA_IO_ERROR",         "CAMERA_NOT_INSTALLED",
                                  "CAMERA_QUEUE_MISSING",    "CAMERA_QUEUE_BUSY",
                                  "CAMERA_CONSUMER_TIMEOUT", "INVALID_FRAME_HEADER",
                                  "TRUNCATED_FRAME"};
    const QString fallback = bridgeErrorText("SOMETHING_NEW");
    QVERIFY(fallback.contains("SOMETHING_NEW"));
    QSet<QString> seen{fallback};
    // The fallback quotes the code it was given, so it differs from code to code and the set alone
    // would not catch a listed code that fell through to it. The underscore check does, since
    // every code listed here has one.
    for (const QString& code : bridgeCodes) {
        const QString text = bridgeErrorText(code);
        QVERIFY2(!seen.contains(text), qPrintable(code));
        QVERIFY2(!text.contains('_'), qPrintable(text));  // words, not the code
        seen.insert(text);
    }
    ManagerLine refusal;
    refusal.kind = ManagerLine::Kind::Failed;
    refusal.reason = "invalid-containing-app";
    // Added before the numbered codes, so none of them may reuse the refusal's sentence either.
    seen.insert(managerFailureText(refusal));
    for (int code = 1; code <= 13; ++code) {
        ManagerLine line;
        line.kind = ManagerLine::Kind::Failed;
        line.code = code;
        line.domain = "OSSystemExtensionErrorDomain";
        const QString text = managerFailureText(line);
        QVERIFY2(!seen.contains(text), qPrintable(QString::number(code)));
        QVERIFY(!text.contains("OSSystemExtension"));
        seen.insert(text);
    }
    // Code 3 also occurs in the loop above, so the domain must be looked at before the number: a
    // foreign domain is named to the user, not given the words for extension errors.
    ManagerLine foreign;
    foreign.kind = ManagerLine::Kind::Failed;
    foreign.code = 3;
    foreign.domain = "NSCocoaErrorDomain";
    QVERIFY(managerFailureText(foreign).contains("NSCocoaErrorDomain"));
    QVERIFY(toolEndText("extmanager", 64, false).contains("command line"));
    // With the last argument true, even exit code 0 is reported as an unexpected end.
    QVERIFY(toolEndText("feedbridge", 0, true).contains("unexpectedly"));
}

// advance() moves to the next tick and returns the time it is due. All times are made up here, so
// the test neither sleeps nor depends on the machine's speed.
void LogicTest::pacerKeepsAnAbsoluteScheduleAndSkipsAfterAStall() {
    const FramePacer::Clock::time_point t0{10s};
    FramePacer pacer;
    pacer.start(t0);
    // A timer that only wakes on whole milliseconds, always late: the schedule does not drift.
    auto now = t0;
    // The first tick is due at 33.333333 ms, is rounded up to 34 and wakes at 35; the second is
    // still due at 66.666666 ms. Counting each period from the late wake-up instead would add more
    // than a millisecond per tick.
    for (int i = 0; i < 300; ++i) {
        const auto due = pacer.advance(now);
        now =
            FramePacer::Clock::time_point(std::chrono::ceil<std::chrono::milliseconds>(due)) + 1ms;
    }
    QCOMPARE(pacer.tick(), 300u);
    // Tick 300 lies 9.9999999 s after the start, compared to the nanosecond, so an error in any
    // single step would show.
    QCOMPARE(pacer.due(), t0 + 300 * 33'333'333ns);
    QCOMPARE(pacer.skipped(), 0u);
    // A stall of 10 ticks: the next tick is the latest already due, the missed ones are skipped.
    now = pacer.due() + 10 * 33'333'333ns + 5ms;
    // From tick 300, ten periods and 5 ms have gone by. Tick 310 was due 5 ms ago and 311 is still
    // to come, so 310 is taken and the nine from 301 to 309 count as skipped.
    const auto due = pacer.advance(now);
    QVERIFY(due <= now && now - due < 33'333'333ns);
    QCOMPARE(pacer.tick(), 310u);
    QCOMPARE(pacer.skipped(), 9u);
    // Less than a period late: nothing skipped.
    pacer.advance(pacer.due() + 40ms);
    // 40 ms after tick 310 was due, tick 311 is about 6.7 ms late and 312 is not due yet, so this
    // is an ordinary step.
    QCOMPARE(pacer.tick(), 311u);
    QCOMPARE(pacer.skipped(), 9u);
}

void LogicTest::rateMeterCountsTheLastSecond() {
    RateMeter meter;
    const FramePacer::Clock::time_point t0{5s};
    for (int i = 0; i < 250; ++i) meter.add(t0 + i * 40ms);  // 10 s at 25 a second
    const auto last = t0 + 249 * 40ms;
    QCOMPARE(meter.perSecond(last), 25);  // the one exactly a second before is out
    // The window now reaches back 500 ms before the last entry, which takes in the entries 0, 40
    // and so on up to 480 ms before it: 13.
    QCOMPARE(meter.perSecond(last + 500ms), 13);
    // The last entry is now exactly a second old and falls out, by the same rule as above.
    QCOMPARE(meter.perSecond(last + 1s), 0);
}

void LogicTest::previewScaleKeepsTheShapeAndTakesCentres_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("bounds");
    QTest::addColumn<QSize>("size");
    // The width is the limit: 659 * 720 / 1280 is 370.69, and the fraction is dropped, not
    // rounded.
    QTest::newRow("wide into tall") << QSize(1280, 720) << QSize(659, 541) << QSize(659, 370);
    // Here the height is the limit: 300 * 1280 / 720 is 533.33.
    QTest::newRow("wide into wider") << QSize(1280, 720) << QSize(1000, 300) << QSize(533, 300);
    QTest::newRow("exact half") << QSize(1280, 720) << QSize(640, 360) << QSize(640, 360);
    // Bounds larger than the picture enlarge it; the scale is not held at 1.
    QTest::newRow("larger") << QSize(1280, 720) << QSize(2560, 2000) << QSize(2560, 1440);
    QTest::newRow("padded rows") << QSize(7, 5) << QSize(3, 3) << QSize(3, 2);
    // The height would come to 0.56 and drop to 0, so a side is kept at 1 pixel at least.
    QTest::newRow("tiny bounds") << QSize(1280, 720) << QSize(1, 1) << QSize(1, 1);
}

void LogicTest::previewScaleKeepsTheShapeAndTakesCentres() {
    QFETCH(QSize, picture);
    QFETCH(QSize, bounds);
    QFETCH(QSize, size);
    // Each pixel holds its own coordinates; rows carry 64 bytes of padding.
    const qsizetype bytesPerRow = picture.width() * 4 + 64;
    // Rows are 64 bytes longer than their pixels, so a scaler that took the width times four as
    // the step would read from the wrong place from the second row on.
    std::vector<std::uint8_t> pixels(std::size_t(bytesPerRow * picture.height()));
    for (int y = 0; y < picture.height(); ++y) {
        // The row step is a multiple of four, which keeps each row aligned for 32-bit access.
        auto* row = reinterpret_cast<std::uint32_t*>(pixels.data() + y * bytesPerRow);
        for (int x = 0; x < picture.width(); ++x)
            row[x] = std::uint32_t(y) << 12 | std::uint32_t(x);
    }
    const QImage out =
        scaleNearest(pixels.data(), picture.width(), picture.height(), bytesPerRow, bounds);
    QCOMPARE(out.size(), size);
    for (const QPoint at : {QPoint(0, 0), QPoint(size.width() - 1, size.height() - 1),
                            QPoint(size.width() / 2, size.height() / 3)}) {
        // The row sits above bit 12 and the column below it, so both survive in 24 bits as long as
        // each side is at most 4096. The mask drops the alpha byte, which the source pixels do not
        // set.
        const std::uint32_t value = out.pixel(at) & 0x00ffffffu;
        // The middle of the output pixel, carried back into the picture. At exact half size,
        // output column 0 has its middle at 1.0 and takes column 1; without the added half it
        // would take column 0.
        const double sx = (at.x() + 0.5) * picture.width() / size.width();
        const double sy = (at.y() + 0.5) * picture.height() / size.height();
        QCOMPARE(int(value & 0xfff), std::min(picture.width() - 1, int(sx)));
        QCOMPARE(int(value >> 12), std::min(picture.height() - 1, int(sy)));
    }
}

// Each block ends one Settings object before the next opens the same file, so the second has only
// what the first stored. The file lies in a temporary directory, away from the user's own
// settings.
void LogicTest::settingsSurviveARestart() {
    QTemporaryDir dir;
    const QString ini = dir.filePath("settings.ini");
    {
        Settings fresh(ini);
        QCOMPARE(fresh.source(), QStringLiteral("test-pattern"));
        QCOMPARE(fresh.pictureOptions(), PictureOptions{});
        QVERIFY(!fresh.idlePictureEnabled());
        fresh.setSource("/videos/talk.mkv");
        // One flag is true and the other false, so the two being swapped on the way to the file or
        // back would show.
        fresh.setPictureOptions({PictureOptions::Fit::Crop, 3, true, false});
        fresh.setIdlePictureEnabled(true);
        fresh.setIdlePicture("/pictures/away.png");
    }
    {
        Settings again(ini);
        QCOMPARE(again.source(), QStringLiteral("/videos/talk.mkv"));
        QCOMPARE(again.pictureOptions(),
                 (PictureOptions{PictureOptions::Fit::Crop, 3, true, false}));
        QVERIFY(again.idlePictureEnabled());
        QCOMPARE(again.idlePicture(), QStringLiteral("/pictures/away.png"));
    }
    // An unknown fit reads as the default; seven quarter turns are three.
    {
        // Writes past the Settings class to store values its setters were not given here. The
        // block must end before the file is opened again, so that the values are written out. Crop
        // is still stored from before, so Letterbox can only come from how "zoom" is read.
        QSettings raw(ini, QSettings::IniFormat);
        raw.setValue("source/fit", "zoom");
        raw.setValue("source/quarterTurns", 7);
    }
    Settings odd(ini);
    QCOMPARE(odd.pictureOptions().fit, PictureOptions::Fit::Letterbox);
    QCOMPARE(odd.pictureOptions().quarterTurns, 3);
}

// The lists start with the first option, without the program's name. For a row marked wrong only
// the presence of an error is checked, as commandLine() returns before it compares the rest.
void LogicTest::commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("source");  // "-": none
    QTest::addColumn<QString>("flags");   // start, hidden, help, version
    QTest::addColumn<bool>("wrong");
    QTest::newRow("none") << QStringList{} << "-"
                          << "0000" << false;
    QTest::newRow("all") << QStringList{"--source", "a b.mp4", "--start", "--hidden"} << "a b.mp4"
                         << "1100" << false;
    // The value is everything after the equals sign, colon and space included.
    QTest::newRow("equals form") << QStringList{"--source=camera:USB Cam"} << "camera:USB Cam"
                                 << "0000" << false;
    QTest::newRow("help") << QStringList{"-h"} << "-"
                          << "0010" << false;
    QTest::newRow("version") << QStringList{"--version"} << "-"
                             << "0001" << false;
    QTest::newRow("source without value") << QStringList{"--source"} << "-"
                                          << "0000" << true;
    // An empty value is an error like a missing one, and does not count as no source given.
    QTest::newRow("empty source") << QStringList{"--source="} << "-"
                                  << "0000" << true;
    // One unknown option makes the whole line wrong, even after a valid one.
    QTest::newRow("unknown") << QStringList{"--start", "--fast"} << "-"
                             << "1000" << true;
}

void LogicTest::commandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, source);
    QFETCH(QString, flags);
    QFETCH(bool, wrong);
    const CommandLine line = parseCommandLine(arguments);
    QCOMPARE(!line.error.isEmpty(), wrong);
    if (wrong) return;
    QCOMPARE(line.source.value_or("-"), source);
    // Each bool is formatted as a number, giving 1 or 0 in the order named at the column.
    QCOMPARE(QString("%1%2%3%4").arg(line.start).arg(line.hidden).arg(line.help).arg(line.version),
             flags);
    // What a second start passes on reads back the same.
    const CommandLine again = parseCommandLine(toArguments(line));
    // toArguments() and parseCommandLine() must stay each other's inverse for source, start and
    // hidden. The optional itself is compared, so no source has to come back as none. Help and
    // version are not part of this check.
    QCOMPARE(again.source, line.source);
    QCOMPARE(again.start, line.start);
    QCOMPARE(again.hidden, line.hidden);
}

// Runs with a QCoreApplication and no display; the QImage used by the scaling test needs no more.
// The .moc include after it is required because the class with Q_OBJECT is defined in this .cpp.
QTEST_GUILESS_MAIN(LogicTest)
#include "LogicTest.moc"
