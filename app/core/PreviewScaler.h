// The preview's one scale per shown frame: nearest-pixel, straight from the camera's buffer.
#pragma once

#include <QImage>
#include <QSize>
#include <cstdint>

namespace orvane::app {

// The size a width x height picture takes inside `bounds` with its shape kept (at least 1 x 1).
QSize fitInside(QSize picture, QSize bounds);

// `picture` (32-bit pixels, rows `bytesPerRow` apart) scaled to fitInside(its size, bounds) by
// taking, for each target pixel, the source pixel under its centre. Reads only the rows and
// columns it takes, so a downscale touches a fraction of the source. Any thread.
QImage scaleNearest(const std::uint8_t* picture, int width, int height, qsizetype bytesPerRow,
                    QSize bounds);
// The same into `out`, whose memory is used again when it has the size and nobody else holds it
// (a shared image is copied on write, as QImage does).
void scaleNearestInto(const std::uint8_t* picture, int width, int height, qsizetype bytesPerRow,
                      QSize bounds, QImage* out);

}  // namespace orvane::app
