// The preview: what the camera itself shows, read back through the platform's camera interface as
// any video application reads it.
#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvane::app {

// Created and called on one thread (the GUI's); reads on a thread of its own. Each frame is scaled
// once, straight from the camera's buffer, and only when the previous one was shown (frameShown):
// frames that arrive meanwhile are taken from the queue and dropped unscaled.
class PreviewReader : public QObject {
    Q_OBJECT
  public:
    explicit PreviewReader(QObject* parent = nullptr);
    ~PreviewReader() override;

    // Starts reading the stream of the device; a running read is stopped first.
    void start(std::uint32_t deviceID, std::uint32_t sourceStream);
    // Stops reading without waiting for the reading thread.
    void stop();
    bool running() const { return active_.load(); }
    // The size frames are scaled into (aspect kept).
    void setTargetSize(QSize size);
    // The last frame handed out has been painted; the next one may be scaled.
    void frameShown() { pending_.store(false); }

  signals:
    // From the reading thread (connect queued).
    void frame(const QImage& image);
    // The read ended by itself, for the reason in words (the camera went away, ...).
    void ended(const QString& why);

  private:
    void run(std::uint32_t deviceID, std::uint32_t sourceStream);
    void join();

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> pending_{false};
    std::atomic<bool> active_{false};  // from start until the reading thread ends
    std::mutex sizeMutex_;
    QSize target_{640, 360};  // guarded by sizeMutex_
};

}  // namespace orvane::app
