// Debug-build check that an object of the extension is entered only on the main queue's thread.
#pragma once

#include <cassert>
#include <thread>

namespace orvane {

// Remembers the thread that built the object. The extension builds its objects on the main thread,
// which also serves the main queue (cf::runLoopRun, or the thread that drives virtual time in
// tests), so an entry point running elsewhere is a programming error. Release builds check nothing.
class MainThreadChecker {
  public:
    void assertOnMainThread() const { assert(std::this_thread::get_id() == thread_); }

  private:
    std::thread::id thread_ = std::this_thread::get_id();
};

}  // namespace orvane
