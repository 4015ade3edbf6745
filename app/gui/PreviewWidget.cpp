/*
 * Keeps the latest preview frame and paints it unscaled in the middle of the widget. Each new
 * frame asks for a repaint, and the paint that follows emits shown once, so several frames set
 * before one paint give a single signal.
 */
#include "app/gui/PreviewWidget.h"

#include <QPainter>
#include <QResizeEvent>

namespace orvane::app {

PreviewWidget::PreviewWidget(QWidget* parent) : QWidget(parent) {
    // Qt no longer clears the background first, so paintEvent has to cover every pixel itself.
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
    if (!image_.isNull()) {
        // Already scaled to this size by the reader: drawn as it is, black only around it.
        const QRect at(QPoint((width() - image_.width()) / 2, (height() - image_.height()) / 2),
                       image_.size());
        // A 640x360 image in a 640x400 widget starts at y = 20, leaving two bars 20 pixels high.
        const QRegion bars = QRegion(rect()).subtracted(at);
        for (const QRect& bar : bars) painter.fillRect(bar, Qt::black);
        painter.drawImage(at.topLeft(), image_);
    } else {
        painter.fillRect(rect(), Qt::black);
        painter.setPen(QColor(150, 150, 150));
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("No preview"));
    }
    // Cleared before the signal goes out, so a slot that sets the next image at once marks it
    // unpainted again; a repaint of the same frame emits nothing.
    if (std::exchange(unpainted_, false)) emit shown();
}

void PreviewWidget::resizeEvent(QResizeEvent* event) {
    emit resized(event->size());
}

}  // namespace orvane::app
