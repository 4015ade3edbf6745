// Shows the camera's preview frames, centred on black.
#pragma once

#include <QImage>
#include <QWidget>

namespace orvane::app {

class PreviewWidget : public QWidget {
    Q_OBJECT
  public:
    explicit PreviewWidget(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {640, 360}; }
    const QImage& image() const { return image_; }

  public slots:
    void setImage(const QImage& image);

  signals:
    // The frame given last has been painted.
    void shown();
    void resized(QSize size);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QImage image_;
    bool unpainted_ = false;
};

}  // namespace orvane::app
