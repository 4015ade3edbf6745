#include <QFont>
#include <QPainter>

#include "app/core/HeldPictureSource.h"
#include "common/Geometry.h"

namespace orvane::app {

namespace {

std::vector<std::uint8_t> drawCard() {
    QImage card(int(orvane::kFrameWidth), int(orvane::kFrameHeight), QImage::Format_ARGB32);
    card.fill(QColor(24, 28, 36));
    {
        QPainter painter(&card);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QColor(230, 232, 236));
        QFont font = painter.font();
        font.setPixelSize(72);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(card.rect().adjusted(0, -60, 0, -60), Qt::AlignCenter,
                         QStringLiteral("Camera paused"));
        font.setPixelSize(32);
        font.setBold(false);
        painter.setFont(font);
        painter.setPen(QColor(160, 166, 176));
        painter.drawText(card.rect().adjusted(0, 80, 0, 80), Qt::AlignCenter,
                         QStringLiteral("Orvane Camera"));
    }
    // Format_ARGB32 is B, G, R, A in memory on a little-endian machine, rows unpadded at 1280.
    const auto* bits = card.constBits();
    return std::vector<std::uint8_t>(bits, bits + orvane::kFrameBytes);
}

}  // namespace

std::vector<std::uint8_t> pausedCard() {
    // Drawn once: text drawn again may come out a step different once its glyphs are cached.
    static const std::vector<std::uint8_t> card = drawCard();
    return card;
}

}  // namespace orvane::app
