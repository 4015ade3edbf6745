// The application's one window: the camera's state, Install and Remove, the source, Start and
// Stop, and the preview.
#pragma once

#include <QMainWindow>

#include "app/core/AppController.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QSystemTrayIcon;

namespace orvane::app {

class PreviewWidget;

// GUI thread. Every action goes to the controller; the window only shows what it reports.
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit MainWindow(AppController& controller, QWidget* parent = nullptr);

    // Where the tray is available, closing hides the window into it; else closing quits.
    bool hasTray() const { return tray_ != nullptr; }
    PreviewWidget* preview() const { return preview_; }

  public slots:
    // What choosing a file in the file dialog does.
    void chooseFile(const QString& path);
    void bringToFront();

  signals:
    void quitRequested();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void buildTray();
    void showSummary(const CameraSummary& summary);
    void showStreamState(StreamWorker::State state);
    void showSource(const QString& location);
    void fillSources();
    void onSourceIndex(int index);
    void pushOptions();

    AppController& controller_;
    QLabel* headline_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* install_ = nullptr;
    QPushButton* remove_ = nullptr;
    QComboBox* source_ = nullptr;
    QLabel* file_ = nullptr;
    QPushButton* browse_ = nullptr;
    QComboBox* fit_ = nullptr;
    QComboBox* turn_ = nullptr;
    QCheckBox* mirror_ = nullptr;
    QCheckBox* flip_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* freeze_ = nullptr;
    QSlider* position_ = nullptr;
    QLabel* time_ = nullptr;
    QCheckBox* idle_ = nullptr;
    QPushButton* idleChoose_ = nullptr;
    QLabel* stats_ = nullptr;
    QLabel* message_ = nullptr;
    PreviewWidget* preview_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QAction* trayStart_ = nullptr;
    bool quitting_ = false;
};

}  // namespace orvane::app
