#include "app/gui/PreviewWidget.h"

#include <QPainter>
#include <QResizeEvent>

namespace orvane::app {

PreviewWidget::PreviewWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(320, 180);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName(QStringLiteral("Preview"));
}

void PreviewWidget::setImage(const QImage& image) {
    image_ = image;
    unpainted_ = true;
    update();
}

void PreviewWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!image_.isNull()) {
        // Already scaled to this size by the reader: drawn as it is.
        const QPoint at((width() - image_.width()) / 2, (height() - image_.height()) / 2);
        painter.drawImage(at, image_);
    } else {
        painter.setPen(QColor(150, 150, 150));
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("No preview"));
    }
    if (std::exchange(unpainted_, false)) emit shown();
}

void PreviewWidget::resizeEvent(QResizeEvent* event) {
    emit resized(event->size());
}

}  // namespace orvane::app
