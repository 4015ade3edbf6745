// Splits a tool's standard output into lines as it arrives in pieces of any size.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace orvane::app {

// A line is what comes before a line feed; the bytes after the last line feed wait for the next
// piece. Used by one thread.
class LineSplitter {
  public:
    // The complete lines that `piece` finishes, without their line feeds, in order.
    QList<QByteArray> feed(QByteArrayView piece);
    // What came after the last line feed: at the end of the output, a line cut short.
    const QByteArray& tail() const { return tail_; }
    QByteArray takeTail();

  private:
    QByteArray tail_;
};

}  // namespace orvane::app
