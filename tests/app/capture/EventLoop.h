// Test helper: runs the Qt event loop until a condition holds, for events that other processes or
// the file system deliver.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <chrono>
#include <functional>

namespace orvane::capture::test {

// True once cond holds; false when `bound` passes first. Events are handled as they come (the
// bound is a safety net, not a measure).
inline bool runUntil(const std::function<bool()>& cond,
                     std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(bound);
    while (!cond()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

}  // namespace orvane::capture::test
