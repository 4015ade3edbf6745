/*
 * Cuts a byte stream into lines, keeping an unfinished one in tail_ between calls.
 */
#include "app/core/LineSplitter.h"

namespace orvane::app {

QList<QByteArray> LineSplitter::feed(QByteArrayView piece) {
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < piece.size(); ++i) {
        if (piece[i] != '\n') continue;
        tail_.append(piece.sliced(start, i - start));
        // Feeding "ab" and then "c\nd" returns "abc" and keeps "d"; the exchange empties tail_ for
        // the next line.
        lines.append(std::exchange(tail_, {}));
        start = i + 1;
    }
    tail_.append(piece.sliced(start));
    return lines;
}

QByteArray LineSplitter::takeTail() {
    return std::exchange(tail_, {});
}

}  // namespace orvane::app
