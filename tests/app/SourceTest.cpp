// The file sources on small fixtures: a still picture held steady, fitted, mirrored and flipped; a
// video converted to 30 pictures a second and played again from its start; files that are no
// picture, or a video cut short, give words and no picture.
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "FramePixels.h"
#include "app/core/FilePictureSource.h"
#include "app/core/PatternSource.h"
#include "common/Geometry.h"

using namespace orvane::app;

using apptest::near;
using apptest::Painted;
using apptest::pixel;

class SourceTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void stillIsHeldAndFittedWithItsTurns_data();
    void stillIsHeldAndFittedWithItsTurns();
    void quarterTurnIsPillarboxed();
    void videoIsConvertedTo30PerSecondAndLoops();
    void filesThatCannotBeShownGiveWordsAndNoPicture_data();
    void filesThatCannotBeShownGiveWordsAndNoPicture();
    void patternChangesEveryTick();

  private:
    QString fixture(const QString& name) const { return dir_.filePath(name); }
    void ffmpeg(const QStringList& arguments);
    QTemporaryDir dir_;
};

void SourceTest::ffmpeg(const QStringList& arguments) {
    QProcess p;
    p.start(QStringLiteral(FFMPEG), QStringList{"-v", "error", "-y"} + arguments);
    QVERIFY(p.waitForFinished(60000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
}

void SourceTest::initTestCase() {
    // 160 x 90 (the frame's shape, 8 times smaller): red left, blue right, the top quarter green.
    QImage still(160, 90, QImage::Format_RGB32);
    still.fill(Qt::red);
    for (int y = 0; y < 90; ++y) {
        for (int x = 80; x < 160; ++x) still.setPixel(x, y, qRgb(0, 0, 255));
    }
    for (int y = 0; y < 22; ++y) {
        for (int x = 0; x < 160; ++x) still.setPixel(x, y, qRgb(0, 255, 0));
    }
    QVERIFY(still.save(fixture("still.png")));
    // A square one, for the bars.
    QImage square(90, 90, QImage::Format_RGB32);
    square.fill(Qt::white);
    QVERIFY(square.save(fixture("square.png")));
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=15", "-t", "1", "-pix_fmt", "yuv420p",
            fixture("video.mkv")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-t", "4", "-pix_fmt", "yuv420p",
            fixture("long.mkv")});
    QFile whole(fixture("long.mkv"));
    QVERIFY(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    QFile cut(fixture("cut.mkv"));
    QVERIFY(cut.open(QIODevice::WriteOnly));
    cut.write(bytes.first(bytes.size() / 3));
    QFile text(fixture("notes.png"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("this is no picture\n");
}

void SourceTest::stillIsHeldAndFittedWithItsTurns_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("mirror");
    QTest::addColumn<bool>("flip");
    // Expected colours at the top left, bottom left, bottom right of the frame's inner area.
    QTest::addColumn<quint32>("topLeft");
    QTest::addColumn<quint32>("bottomLeft");
    QTest::addColumn<quint32>("bottomRight");
    const quint32 red = 0xffff0000, green = 0xff00ff00, blue = 0xff0000ff;
    QTest::newRow("as it is") << "still.png" << false << false << green << red << blue;
    QTest::newRow("mirrored") << "still.png" << true << false << green << blue << red;
    QTest::newRow("upside down") << "still.png" << false << true << red << green << green;
    QTest::newRow("both") << "still.png" << true << true << blue << green << green;
}

void SourceTest::stillIsHeldAndFittedWithItsTurns() {
    QFETCH(QString, file);
    QFETCH(bool, mirror);
    QFETCH(bool, flip);
    QFETCH(quint32, topLeft);
    QFETCH(quint32, bottomLeft);
    QFETCH(quint32, bottomRight);
    PictureOptions options;
    options.mirror = mirror;
    options.flip = flip;
    QString error;
    auto source = FilePictureSource::open(fixture(file), options, &error);
    QVERIFY2(source, qPrintable(error));
    Painted painted, other;
    const auto first = painted.next(*source);
    QCOMPARE(first.size(), orvane::kFrameBytes);
    const std::vector<std::uint8_t> held(first.begin(), first.end());
    QVERIFY(source->still());
    QVERIFY2(near(pixel(held, 100, 60), topLeft),
             qPrintable(QString::number(pixel(held, 100, 60), 16)));
    QVERIFY(near(pixel(held, 100, 660), bottomLeft));
    QVERIFY(near(pixel(held, 1180, 660), bottomRight));
    // Now and then into another frame, holding an older picture, as the frame output gives.
    for (int tick = 0; tick < 90; ++tick) {
        const auto again = tick % 3 == 1 ? other.next(*source) : painted.next(*source);
        QVERIFY(std::equal(again.begin(), again.end(), held.begin(), held.end()));
    }
}

void SourceTest::quarterTurnIsPillarboxed() {
    PictureOptions options;
    options.quarterTurns = 1;  // clockwise: the left edge on top, the top edge on the right
    QString error;
    auto source = FilePictureSource::open(fixture("still.png"), options, &error);
    QVERIFY2(source, qPrintable(error));
    Painted painted;
    const auto frame = painted.next(*source);
    QCOMPARE(frame.size(), orvane::kFrameBytes);
    // 90 x 160 turned, scaled to 405 x 720 between bars from x 437 to 842.
    QVERIFY(near(pixel(frame, 470, 60), 0xffff0000));
    QVERIFY(near(pixel(frame, 470, 660), 0xff0000ff));
    QVERIFY(near(pixel(frame, 830, 360), 0xff00ff00));
    QCOMPARE(pixel(frame, 100, 360), 0xff000000u);
    QCOMPARE(pixel(frame, 1200, 360), 0xff000000u);
}

void SourceTest::videoIsConvertedTo30PerSecondAndLoops() {
    QString error;
    auto source = FilePictureSource::open(fixture("video.mkv"), {}, &error);
    QVERIFY2(source, qPrintable(error));
    QVERIFY(!source->still());
    // Painted into two frames in turn, each scribbled over before: a picture shown again is
    // painted whole into the frame that held the one before it.
    std::vector<std::vector<std::uint8_t>> ticks;
    std::vector<std::uint8_t> frames[2];
    for (int i = 0; i < 75; ++i) {
        auto& frame = frames[i % 2];
        frame.assign(orvane::kFrameBytes, std::uint8_t(i));
        QVERIFY(source->next(frame));
        ticks.push_back(frame);
    }
    // 15 pictures a second: each shown for exactly two ticks, 15 different ones a play.
    for (int i = 0; i < 75; i += 2) {
        QVERIFY2(ticks[i] == ticks[i + 1] || i + 1 == 75, qPrintable(QString::number(i)));
        if (i + 2 < 75) QVERIFY2(ticks[i] != ticks[i + 2], qPrintable(QString::number(i)));
    }
    // The second play starts again with the first picture.
    QVERIFY(ticks[30] == ticks[0]);
    QVERIFY(ticks[60] == ticks[0]);
    QVERIFY(ticks[58] == ticks[28]);
    // The position slider's view of it, and a move back to its middle.
    QCOMPARE(source->durationMicroseconds().value_or(0), 1'000'000);
    QVERIFY(source->positionMicroseconds().has_value());
    QVERIFY(source->seek(500'000));
    Painted painted;
    const auto middle = painted.next(*source);
    QVERIFY(std::equal(middle.begin(), middle.end(), ticks[15].begin(), ticks[15].end()));
    // The picture shown then is the one of 1/15 s that holds 0.5 s.
    const auto position = source->positionMicroseconds().value_or(-1);
    QVERIFY2(position > 500'000 - 66'667 && position <= 500'000,
             qPrintable(QString::number(position)));
}

void SourceTest::filesThatCannotBeShownGiveWordsAndNoPicture_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("opens");
    QTest::newRow("text named .png") << "notes.png" << false;
    QTest::newRow("missing") << "absent.mp4" << false;
    QTest::newRow("video cut short") << "cut.mkv" << true;
}

void SourceTest::filesThatCannotBeShownGiveWordsAndNoPicture() {
    QFETCH(QString, file);
    QFETCH(bool, opens);
    QString error;
    auto source = FilePictureSource::open(fixture(file), {}, &error);
    QCOMPARE(bool(source), opens);
    if (source) {
        // Whole pictures up to the cut, then nothing.
        Painted painted;
        int pictures = 0;
        while (!painted.next(*source).empty()) QVERIFY(++pictures < 30 * 4);
        error = source->error();
        QVERIFY(painted.next(*source).empty());
    }
    QVERIFY(error.contains(file));
    QVERIFY2(!error.isEmpty() && error.endsWith('.'), qPrintable(error));
}

void SourceTest::patternChangesEveryTick() {
    PatternSource pattern;
    Painted painted;
    const auto a = painted.next(pattern);
    const std::vector<std::uint8_t> first(a.begin(), a.end());
    const auto b = painted.next(pattern);
    QCOMPARE(b.size(), orvane::kFrameBytes);
    QVERIFY(!std::equal(b.begin(), b.end(), first.begin(), first.end()));
}

QTEST_GUILESS_MAIN(SourceTest)
#include "SourceTest.moc"
