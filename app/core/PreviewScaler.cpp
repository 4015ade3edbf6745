/*
 * Works out the size that keeps a picture's shape inside given bounds and fills it by copying one
 * source pixel for each target pixel. The source columns are computed once per picture and used
 * again for each row.
 */
#include "app/core/PreviewScaler.h"

#include <algorithm>
#include <vector>

namespace orvane::app {

QSize fitInside(QSize picture, QSize bounds) {
    if (picture.isEmpty() || bounds.isEmpty()) return {1, 1};
    // 1920 x 1080 in 640 x 480 gives 360 by width, which fits: 640 x 360. In 640 x 300 it does
    // not, so the height decides: 533 x 300. The products are 64-bit so that they cannot overflow.
    const qint64 byWidth = qint64(bounds.width()) * picture.height() / picture.width();
    QSize size = byWidth <= bounds.height()
                     ? QSize(bounds.width(), int(byWidth))
                     : QSize(int(qint64(bounds.height()) * picture.width() / picture.height()),
                             bounds.height());
    // A very flat picture can round to nothing: 1000 x 1 in 100 x 100 gives height 0, raised to 1.
    return size.expandedTo({1, 1});
}

QImage scaleNearest(const std::uint8_t* picture, int width, int height, qsizetype bytesPerRow,
                    QSize bounds) {
    QImage out;
    scaleNearestInto(picture, width, height, bytesPerRow, bounds, &out);
    return out;
}

void scaleNearestInto(const std::uint8_t* picture, int width, int height, qsizetype bytesPerRow,
                      QSize bounds, QImage* image) {
    const QSize size = fitInside({width, height}, bounds);
    if (image->size() != size || image->format() != QImage::Format_RGB32) {
        *image = QImage(size, QImage::Format_RGB32);
    }
    QImage& out = *image;
    if (out.isNull()) return;
    std::vector<int> columns(std::size_t(size.width()));
    for (int x = 0; x < size.width(); ++x) {
        // The centre of target pixel x lies at (2x + 1) / 2 target widths: from 4 columns to 2, x
        // = 0 takes column 1 and x = 1 column 3.
        columns[std::size_t(x)] =
            std::min(width - 1, int((qint64(2 * x + 1) * width) / (2 * qint64(size.width()))));
    }
    for (int y = 0; y < size.height(); ++y) {
        const int sy =
            std::min(height - 1, int((qint64(2 * y + 1) * height) / (2 * qint64(size.height()))));
        // Rows may be padded, so the step is in bytes and not in width times four.
        const auto* row = reinterpret_cast<const std::uint32_t*>(picture + sy * bytesPerRow);
        auto* target = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
        for (int x = 0; x < size.width(); ++x) target[x] = row[columns[std::size_t(x)]];
    }
}

}  // namespace orvane::app
