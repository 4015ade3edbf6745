/*
 * Builds the main window and ties it both ways to an AppController: what the person does becomes a
 * controller call, and what the controller reports is written into the labels, buttons and
 * preview. The show methods take their values from the controller, so a change made elsewhere
 * appears just like one made here. showStreamState ends in showSummary and fillSources in
 * showSource, because the second step depends on what the first one changed. The window also
 * decides whether closing it hides it in the tray or asks to quit.
 */
#include "app/gui/MainWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "app/gui/PreviewWidget.h"

namespace orvane::app {
namespace {

// Locations of the sources, also stored as the data of the combo box entries. The screen and
// camera ones are compared as prefixes; in showSource, a location that matches neither them nor
// the test pattern counts as a file path.
const QString kPattern = QStringLiteral("test-pattern");
const QString kFile = QStringLiteral("file");
const QString kScreen = QStringLiteral("screen");
const QString kCamera = QStringLiteral("camera:");

// The object name lets a button be found by name, whatever its text; start_, for one, changes
// between Start and Stop.
QPushButton* button(const QString& text, const QString& name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    return b;
}

}  // namespace

// Works in a fixed order: create the widgets, connect them, then load the controller's present
// values. The loading therefore runs with the connections live, and setting a check box calls back
// into the controller.
MainWindow::MainWindow(AppController& controller, QWidget* parent)
    : QMainWindow(parent), controller_(controller) {
    setWindowTitle(QStringLiteral("Orvane Camera"));
    auto* central = new QWidget(this);
    auto* columns = new QHBoxLayout(central);
    auto* left = new QVBoxLayout;
    columns->addLayout(left, 0);

    auto* state = new QGroupBox(QStringLiteral("Camera"), central);
    auto* stateLayout = new QVBoxLayout(state);
    headline_ = new QLabel(state);
    headline_->setObjectName(QStringLiteral("stateHeadline"));
    QFont bold = headline_->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.25);
    headline_->setFont(bold);
    detail_ = new QLabel(state);
    detail_->setObjectName(QStringLiteral("stateDetail"));
    detail_->setWordWrap(true);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_->setMinimumWidth(340);
    auto* requestRow = new QHBoxLayout;
    install_ = button(QStringLiteral("Install"), QStringLiteral("install"), state);
    remove_ = button(QStringLiteral("Remove"), QStringLiteral("remove"), state);
    requestRow->addWidget(install_);
    requestRow->addWidget(remove_);
    requestRow->addStretch();
    stateLayout->addWidget(headline_);
    stateLayout->addWidget(detail_);
    stateLayout->addLayout(requestRow);
    left->addWidget(state);

    auto* sourceBox = new QGroupBox(QStringLiteral("Source"), central);
    auto* form = new QFormLayout(sourceBox);
    source_ = new QComboBox(sourceBox);
    source_->setObjectName(QStringLiteral("source"));
    form->addRow(QStringLiteral("Show"), source_);
    auto* fileRow = new QHBoxLayout;
    file_ = new QLabel(sourceBox);
    file_->setObjectName(QStringLiteral("file"));
    file_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    browse_ = button(QStringLiteral("Choose…"), QStringLiteral("browse"), sourceBox);
    fileRow->addWidget(file_, 1);
    fileRow->addWidget(browse_);
    form->addRow(QStringLiteral("File"), fileRow);
    fit_ = new QComboBox(sourceBox);
    fit_->setObjectName(QStringLiteral("fit"));
    // Each entry carries its enum value as an int, which pushOptions casts back, so the entries
    // can be reordered without changing their meaning.
    fit_->addItem(QStringLiteral("Fit inside (bars)"), int(PictureOptions::Fit::Letterbox));
    fit_->addItem(QStringLiteral("Fill (crop)"), int(PictureOptions::Fit::Crop));
    fit_->addItem(QStringLiteral("Stretch"), int(PictureOptions::Fit::Stretch));
    form->addRow(QStringLiteral("Fit"), fit_);
    turn_ = new QComboBox(sourceBox);
    turn_->setObjectName(QStringLiteral("turn"));
    // The data is the number of quarter turns to the right. It must equal the entry's index,
    // because the constructor selects the entry with setCurrentIndex(options.quarterTurns).
    turn_->addItem(QStringLiteral("Upright"), 0);
    turn_->addItem(QStringLiteral("A quarter turn right"), 1);
    turn_->addItem(QStringLiteral("Half a turn"), 2);
    turn_->addItem(QStringLiteral("A quarter turn left"), 3);
    form->addRow(QStringLiteral("Turn"), turn_);
    auto* turnRow = new QHBoxLayout;
    mirror_ = new QCheckBox(QStringLiteral("Mirror"), sourceBox);
    flip_ = new QCheckBox(QStringLiteral("Upside down"), sourceBox);
    turnRow->addWidget(mirror_);
    turnRow->addWidget(flip_);
    turnRow->addStretch();
    form->addRow(QString(), turnRow);
    left->addWidget(sourceBox);

    auto* streamBox = new QGroupBox(QStringLiteral("Stream"), central);
    auto* streamLayout = new QVBoxLayout(streamBox);
    auto* startRow = new QHBoxLayout;
    start_ = button(QStringLiteral("Start"), QStringLiteral("start"), streamBox);
    freeze_ = button(QStringLiteral("Freeze"), QStringLiteral("freeze"), streamBox);
    freeze_->setCheckable(true);
    startRow->addWidget(start_);
    startRow->addWidget(freeze_);
    startRow->addStretch();
    streamLayout->addLayout(startRow);
    auto* positionRow = new QHBoxLayout;
    position_ = new QSlider(Qt::Horizontal, streamBox);
    position_->setObjectName(QStringLiteral("position"));
    // Stays disabled until a timeline with a duration above 0 arrives, so a source without one
    // cannot be sought in.
    position_->setEnabled(false);
    time_ = new QLabel(QStringLiteral("—"), streamBox);
    positionRow->addWidget(position_, 1);
    positionRow->addWidget(time_);
    streamLayout->addLayout(positionRow);
    auto* idleRow = new QHBoxLayout;
    idle_ =
        new QCheckBox(QStringLiteral("When stopped, show a picture instead of black"), streamBox);
    idle_->setObjectName(QStringLiteral("idle"));
    idleChoose_ = button(QStringLiteral("Picture…"), QStringLiteral("idlePicture"), streamBox);
    idleRow->addWidget(idle_);
    idleRow->addWidget(idleChoose_);
    streamLayout->addLayout(idleRow);
    stats_ = new QLabel(streamBox);
    stats_->setObjectName(QStringLiteral("statistics"));
    message_ = new QLabel(streamBox);
    message_->setObjectName(QStringLiteral("message"));
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    streamLayout->addWidget(stats_);
    streamLayout->addWidget(message_);
    left->addWidget(streamBox);
    left->addStretch();

    preview_ = new PreviewWidget(central);
    preview_->setObjectName(QStringLiteral("preview"));
    columns->addWidget(preview_, 1);
    setCentralWidget(central);

    // The person's actions.
    connect(install_, &QPushButton::clicked, &controller_, &AppController::install);
    connect(remove_, &QPushButton::clicked, &controller_, &AppController::remove);
    // One button does both jobs, chosen by the controller's state and not by the button's text.
    // Idle counts as stopped here: the idle picture may be showing, and a click starts the live
    // source.
    connect(start_, &QPushButton::clicked, this, [this] {
        if (controller_.streamState() == StreamWorker::State::Live ||
            controller_.streamState() == StreamWorker::State::Starting) {
            controller_.stop();
        } else {
            controller_.start();
        }
    });
    // Uses toggled, not clicked, so that showStreamState releases the freeze in the controller too
    // when it unchecks the button.
    connect(freeze_, &QPushButton::toggled, &controller_, &AppController::setFrozen);
    // activated comes only from the person's choice, not from setCurrentIndex, so showSource can
    // select an entry without setting the source again.
    connect(source_, &QComboBox::activated, this, &MainWindow::onSourceIndex);
    connect(browse_, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(
            this, QStringLiteral("Choose a picture or video"), QString(),
            QStringLiteral(
                "Pictures and videos (*.png *.jpg *.jpeg *.bmp *.webp *.mp4 *.mkv *.webm "
                "*.mov *.avi *.y4m);;All files (*)"));
        if (!path.isEmpty()) chooseFile(path);
    });
    connect(fit_, &QComboBox::activated, this, &MainWindow::pushOptions);
    connect(turn_, &QComboBox::activated, this, &MainWindow::pushOptions);
    connect(mirror_, &QCheckBox::toggled, this, &MainWindow::pushOptions);
    connect(flip_, &QCheckBox::toggled, this, &MainWindow::pushOptions);
    // Switching the box keeps the picture already chosen; the button below does the reverse,
    // passing a new path with the box's present state. A picture can thus be chosen while the box
    // is off.
    connect(idle_, &QCheckBox::toggled, this,
            [this](bool on) { controller_.setIdlePicture(on, controller_.idlePicture()); });
    connect(idleChoose_, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(
            this, QStringLiteral("Picture to show while stopped"), QString(),
            QStringLiteral("Pictures (*.png *.jpg *.jpeg *.bmp *.webp);;All files (*)"));
        if (!path.isEmpty()) controller_.setIdlePicture(idle_->isChecked(), path);
    });

    // What the controller reports.
    connect(&controller_, &AppController::summaryChanged, this, &MainWindow::showSummary);
    connect(&controller_, &AppController::streamStateChanged, this, &MainWindow::showStreamState);
    connect(&controller_, &AppController::sourceChanged, this, &MainWindow::showSource);
    connect(&controller_, &AppController::sourcesChanged, this, &MainWindow::fillSources);
    connect(&controller_, &AppController::messageChanged, message_, &QLabel::setText);
    connect(&controller_, &AppController::statisticsChanged, this,
            [this](int perSecond, quint64 acknowledged) {
                stats_->setText(QStringLiteral("%1 frames a second acknowledged (%2 in all)")
                                    .arg(perSecond)
                                    .arg(acknowledged));
            });
    connect(&controller_, &AppController::previewFrame, preview_, &PreviewWidget::setImage);
    connect(&controller_, &AppController::timelineChanged, this,
            [this](qint64 position, qint64 duration) {
                // The duration is -1 for a source without a timeline, such as a camera or a still.
                const bool video = duration > 0;
                position_->setEnabled(video);
                if (!video) {
                    time_->setText(QStringLiteral("—"));
                    return;
                }
                // Minutes are not split into hours: 61,000,000 µs gives 1:01, and one hour gives
                // 60:00.
                const auto clock = [](qint64 us) {
                    const qint64 s = us / 1'000'000;
                    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
                };
                time_->setText(clock(position) + QStringLiteral(" / ") + clock(duration));
                // While the person drags the handle, only the time text follows the stream; moving
                // the handle would pull it from under the mouse.
                if (position_->isSliderDown()) return;
                const QSignalBlocker block(position_);
                // The slider counts milliseconds, as its int would overflow in microseconds after
                // about 36 minutes. The range goes first because setValue clamps to it: a duration
                // of 90,500,000 µs gives 0 to 90500, and a position of 61,000,000 gives 61000.
                position_->setRange(0, int(duration / 1000));
                position_->setValue(int(position / 1000));
            });
    // Seeks once, on release, not at every step of the drag. The value is widened before it is
    // multiplied, since milliseconds times 1000 can exceed an int.
    connect(position_, &QSlider::sliderReleased, this,
            [this] { controller_.seek(qint64(position_->value()) * 1000); });
    connect(preview_, &PreviewWidget::shown, &controller_, &AppController::previewShown);
    connect(preview_, &PreviewWidget::resized, &controller_, &AppController::setPreviewSize);

    // A copy is needed, because each setChecked that changes a box runs pushOptions, which sends
    // all four options. With mirror and flip both stored as true, checking mirror_ first sends
    // flip as false; the copy still holds true, so checking flip_ then sends the full set. The
    // combo boxes are set before the check boxes for the same reason: pushOptions reads them as
    // well.
    const PictureOptions options = controller_.pictureOptions();
    fit_->setCurrentIndex(fit_->findData(int(options.fit)));
    turn_->setCurrentIndex(options.quarterTurns);
    mirror_->setChecked(options.mirror);
    flip_->setChecked(options.flip);
    idle_->setChecked(controller_.idlePictureEnabled());
    stats_->setText(QStringLiteral("Not streaming"));
    message_->setText(controller_.lastMessage());
    fillSources();
    showSummary(controller_.summary());
    showStreamState(controller_.streamState());
    buildTray();
    resize(1100, 560);
}

void MainWindow::buildTray() {
    // Without a tray, tray_ is not created, and closeEvent then quits instead of hiding a window
    // that could not be brought back.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    // The style's computer icon stands in when the window has none, as a tray entry without an
    // icon could not be seen.
    tray_ = new QSystemTrayIcon(
        windowIcon().isNull() ? style()->standardIcon(QStyle::SP_ComputerIcon) : windowIcon(),
        this);
    tray_->setToolTip(QStringLiteral("Orvane Camera"));
    // The window owns the menu, since setContextMenu does not take ownership.
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("Show"), this, &MainWindow::bringToFront);
    // Goes through the button, so it starts or stops by the same rule and does nothing while the
    // button is disabled.
    trayStart_ = menu->addAction(QStringLiteral("Start"), this, [this] { start_->click(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Quit"), this, [this] {
        // Set before the signal, so that if the receiver closes the window at once, closeEvent
        // lets it close instead of hiding it.
        quitting_ = true;
        emit quitRequested();
    });
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) bringToFront();
    });
    tray_->show();
}

void MainWindow::bringToFront() {
    show();
    // Clears only the minimized flag, so a maximized window comes back maximized.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

// An absolute path cannot be mistaken for another source: a relative `screen.mp4` would match the
// screen prefix in showSource.
void MainWindow::chooseFile(const QString& path) {
    controller_.setSource(QFileInfo(path).absoluteFilePath());
}

// Clearing the box loses the selection, and the first entry added becomes current, so showSource
// at the end selects the controller's source again.
void MainWindow::fillSources() {
    const QSignalBlocker block(source_);
    source_->clear();
    for (const SourceEntry& entry : controller_.sourceEntries()) {
        source_->addItem(entry.label, entry.location);
        const int index = source_->count() - 1;
        if (!entry.available) {
            source_->setItemData(index, entry.unavailable, Qt::ToolTipRole);
            // This role holds the item flags in the combo box's standard model; 0 takes away both
            // enabled and selectable. The tooltip above gives the reason.
            source_->setItemData(index, 0, Qt::UserRole - 1);  // shown, not selectable
        }
    }
    showSource(controller_.source());
}

// The File entry names no file by itself. If another kind of source is current, it opens the file
// dialog, and chooseFile sets the source; if a file is current already, there is nothing to
// change.
void MainWindow::onSourceIndex(int index) {
    const QString location = source_->itemData(index).toString();
    if (location == kFile) {
        const QString current = controller_.source();
        if (current == kPattern || current.startsWith(kScreen) || current.startsWith(kCamera)) {
            browse_->click();
        }
    } else {
        controller_.setSource(location);
    }
}

// Sends the four options together, whichever widget changed, so the controller receives one
// consistent set.
void MainWindow::pushOptions() {
    PictureOptions options;
    options.fit = PictureOptions::Fit(fit_->currentData().toInt());
    options.quarterTurns = turn_->currentData().toInt();
    options.mirror = mirror_->isChecked();
    options.flip = flip_->isChecked();
    controller_.setPictureOptions(options);
}

void MainWindow::showSummary(const CameraSummary& summary) {
    headline_->setText(summary.headline);
    detail_->setText(summary.detail);
    install_->setEnabled(summary.canInstall);
    remove_->setEnabled(summary.canRemove);
    const bool streaming = controller_.streamState() == StreamWorker::State::Live ||
                           controller_.streamState() == StreamWorker::State::Starting;
    // Stays enabled while streaming even when the summary forbids a start, because the same button
    // stops the stream.
    start_->setEnabled(summary.canStart || streaming);
}

// Follows the worker's state: Live and Starting offer Stop, while Idle and Stopped offer Start.
void MainWindow::showStreamState(StreamWorker::State state) {
    const bool streaming =
        state == StreamWorker::State::Live || state == StreamWorker::State::Starting;
    start_->setText(streaming ? QStringLiteral("Stop") : QStringLiteral("Start"));
    // The constructor calls this before buildTray, and without a tray there is no such action,
    // hence the null check.
    if (trayStart_ != nullptr) trayStart_->setText(start_->text());
    freeze_->setEnabled(state == StreamWorker::State::Live);
    // A freeze does not outlast the live stream. Unchecking emits toggled, which tells the
    // controller, so the next start shows moving pictures.
    if (state != StreamWorker::State::Live && freeze_->isChecked()) freeze_->setChecked(false);
    if (state == StreamWorker::State::Stopped) stats_->setText(QStringLiteral("Not streaming"));
    // Whether start_ is enabled depends on the stream state as well as on the summary, so it is
    // worked out again.
    showSummary(controller_.summary());
}

// A path is shown under the File entry with its name beside it and the full path as tooltip. A
// screen or camera missing from the list also falls back to that entry, but with a dash for the
// name.
void MainWindow::showSource(const QString& location) {
    const bool file =
        location != kPattern && !location.startsWith(kScreen) && !location.startsWith(kCamera);
    const int index = source_->findData(file ? kFile : location);
    const QSignalBlocker block(source_);
    source_->setCurrentIndex(index >= 0 ? index : source_->findData(kFile));
    file_->setText(file ? QFileInfo(location).fileName() : QStringLiteral("—"));
    file_->setToolTip(file ? location : QString());
    browse_->setEnabled(true);
}

// With a tray, closing only hides the window and the stream is left alone. It really closes after
// Quit in the tray menu, or when there is no tray.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (tray_ != nullptr && !quitting_) {
        hide();
        event->ignore();
        return;
    }
    event->accept();
    emit quitRequested();
}

// Together with hideEvent, tells the controller whether the preview can be seen, including when
// closeEvent hides the window in the tray.
void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    controller_.setPreviewVisible(true);
}

void MainWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    controller_.setPreviewVisible(false);
}

}  // namespace orvane::app
