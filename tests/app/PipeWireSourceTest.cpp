// The PipeWire picture source against a private PipeWire session: a video source node's pictures
// fitted and turned into the frame as the options say, repeated between the node's pictures, and
// words with no picture when the node goes away, never sends one, or PipeWire does not answer.
#include <signal.h>

#include <QtTest>
#include <memory>

#include "FramePixels.h"
#include "app/core/PipeWirePictureSource.h"
#include "capture/ScopedEnvironment.h"
#include "capture/VideoSourceNode.h"
#include "common/Geometry.h"
#include "testsupport/PrivatePipeWire.h"

using namespace orvane::app;
using orvane::capture::test::publishVideoSource;
using orvane::capture::test::ScopedEnvironment;

using apptest::near;
using apptest::Painted;
using apptest::pixel;

namespace {

constexpr quint32 kNodeColour = 0xff336699;  // what publishVideoSource paints
constexpr quint32 kBlack = 0xff000000;
const QString kName = QStringLiteral("Desk camera");

}  // namespace

class PipeWireSourceTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void nodePictureIsFittedAndRepeated_data();
    void nodePictureIsFittedAndRepeated();
    void unpluggedNodeFailsWithWords();
    void silentNodeAndAbsentPipeWireFailWithWords();

  private:
    // Starts the node and a source reading it.
    std::unique_ptr<PipeWirePictureSource> openNode(const PictureOptions& options);

    std::unique_ptr<testsupport::PrivatePipeWire> pw_;
    std::unique_ptr<ScopedEnvironment> environment_;
    std::unique_ptr<testsupport::Process> node_;
};

void PipeWireSourceTest::init() {
    pw_ = std::make_unique<testsupport::PrivatePipeWire>();
    environment_ = std::make_unique<ScopedEnvironment>(pw_->env());
}

void PipeWireSourceTest::cleanup() {
    node_.reset();
    environment_.reset();
    pw_.reset();
}

std::unique_ptr<PipeWirePictureSource> PipeWireSourceTest::openNode(const PictureOptions& options) {
    node_ = publishVideoSource("node.name=test-source,node.description=Desk-Camera", pw_->env());
    if (!pw_->waitForNode("test-source")) {
        qWarning("%s", pw_->log().c_str());
        return nullptr;
    }
    QString error;
    auto source = PipeWirePictureSource::open("test-source", kName, options, &error);
    if (!source) qWarning("%s", qPrintable(error));
    return source;
}

void PipeWireSourceTest::nodePictureIsFittedAndRepeated_data() {
    QTest::addColumn<PictureOptions>("options");
    // Along the middle row: near the left edge, a sixth in, and the centre.
    QTest::addColumn<quint32>("edge");
    QTest::addColumn<quint32>("sixth");
    QTest::addColumn<quint32>("centre");
    // 64 x 48 is 4:3: letterboxed it lies from x 160 to 1120; turned, 48 x 64 lies from 370 to 910.
    PictureOptions letterbox;
    PictureOptions crop;
    crop.fit = PictureOptions::Fit::Crop;
    PictureOptions turned;
    turned.quarterTurns = 1;
    turned.mirror = true;
    QTest::newRow("letterboxed") << letterbox << kBlack << kNodeColour << kNodeColour;
    QTest::newRow("cropped") << crop << kNodeColour << kNodeColour << kNodeColour;
    QTest::newRow("turned and mirrored") << turned << kBlack << kBlack << kNodeColour;
}

void PipeWireSourceTest::nodePictureIsFittedAndRepeated() {
    QFETCH(PictureOptions, options);
    QFETCH(quint32, edge);
    QFETCH(quint32, sixth);
    QFETCH(quint32, centre);
    auto source = openNode(options);
    QVERIFY(source);
    // Black until the node's first picture, and a whole picture on every tick: the node sends 30
    // a second, so most of these calls find no new one and give the last again.
    Painted painted, other;
    std::span<const std::uint8_t> frame;
    const auto pictured = [&] {
        frame = painted.next(*source);
        return frame.size() != orvane::kFrameBytes || pixel(frame, 640, 360) != kBlack;
    };
    QVERIFY2(QTest::qWaitFor(pictured, 10000), qPrintable(QString::fromStdString(pw_->log())));
    QCOMPARE(frame.size(), orvane::kFrameBytes);
    QVERIFY2(near(pixel(frame, 20, 360), edge),
             qPrintable(QString::number(pixel(frame, 20, 360), 16)));
    QVERIFY(near(pixel(frame, 250, 360), sixth));
    QVERIFY(near(pixel(frame, 640, 360), centre));
    // Now and then into another frame, as the frame output gives: the last picture fitted anew
    // (a whole fit each time, slow under the thread sanitizer: a few dozen ticks are enough).
    for (int tick = 0; tick < 60; ++tick) {
        const auto again = tick % 3 == 1 ? other.next(*source) : painted.next(*source);
        QCOMPARE(again.size(), orvane::kFrameBytes);
        QVERIFY(near(pixel(again, 640, 360), centre));
    }
    QVERIFY(source->error().isEmpty());
}

void PipeWireSourceTest::unpluggedNodeFailsWithWords() {
    auto source = openNode({});
    QVERIFY(source);
    Painted painted;
    QVERIFY(
        QTest::qWaitFor([&] { return pixel(painted.next(*source), 640, 360) != kBlack; }, 10000));
    node_->kill(SIGTERM);
    QVERIFY(QTest::qWaitFor([&] { return painted.next(*source).empty(); }, 10000));
    const QString error = source->error();
    QVERIFY2(error.startsWith(QStringLiteral("“Desk camera” went away")) && error.endsWith('.'),
             qPrintable(error));
    QVERIFY(painted.next(*source).empty());
}

void PipeWireSourceTest::silentNodeAndAbsentPipeWireFailWithWords() {
    // A node that never links gives black for the ticks it is allowed, then words.
    QString error;
    auto silent = PipeWirePictureSource::open("no-such-node", kName, {}, &error);
    QVERIFY2(silent, qPrintable(error));
    Painted painted;
    for (int tick = 0; tick < PipeWirePictureSource::kFirstPictureTicks; ++tick) {
        const auto frame = painted.next(*silent);
        QCOMPARE(frame.size(), orvane::kFrameBytes);
        QCOMPARE(pixel(frame, 640, 360), kBlack);
    }
    QVERIFY(painted.next(*silent).empty());
    QVERIFY2(silent->error().contains(QStringLiteral("sent no picture")),
             qPrintable(silent->error()));

    pw_->stop();
    auto absent = PipeWirePictureSource::open("test-source", kName, {}, &error);
    QVERIFY(!absent);
    QVERIFY2(
        error.startsWith(QStringLiteral("“Desk camera” cannot be opened (")) && error.endsWith('.'),
        qPrintable(error));
}

QTEST_GUILESS_MAIN(PipeWireSourceTest)
#include "PipeWireSourceTest.moc"
