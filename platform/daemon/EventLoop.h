// The daemon's one event loop: descriptors (epoll), timers on the monotonic clock, and the stop
// signals (SIGTERM, SIGINT).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "hostos_ipc/UniqueFd.h"

namespace hostosd {

namespace ipc = hostos::ipc;

// One thread: every call, and every handler it runs, is on the thread inside run(). A handler may
// add or remove sources and timers, its own included; one removed before its turn does not run.
class EventLoop {
  public:
    using SourceId = std::uint64_t;
    using TimerId = std::uint64_t;
    // Called with the epoll events that woke the source.
    using Handler = std::function<void(std::uint32_t events)>;

    explicit EventLoop(std::function<void(const std::string&)> log);

    // Makes the epoll set and takes SIGTERM and SIGINT as descriptor events (SIGPIPE ignored).
    // False when epoll or the signal descriptor could not be made.
    bool open();
    // Serves until a stop signal; `afterEach` runs after every handler and after each round of
    // timers (the daemon closes what the handler condemned there). False when epoll_wait fails.
    bool run(const std::function<void()>& afterEach);
    bool stopping() const { return stopping_; }

    // Watches fd for `events` (EPOLLIN, EPOLLOUT) until remove. 0 when epoll refuses it. The caller
    // keeps fd open while it is watched.
    SourceId add(int fd, std::uint32_t events, Handler handler);
    void modify(SourceId id, std::uint32_t events);
    void remove(SourceId id);

    // Runs fn on the loop after delay (monotonic clock). Ids are never 0.
    TimerId addTimer(std::chrono::nanoseconds delay, std::function<void()> fn);
    void cancelTimer(TimerId id);

  private:
    struct Source {
        int fd;
        Handler handler;
    };
    struct Timer {
        std::uint64_t due;
        std::function<void()> fn;
    };
    void readSignals();
    void runTimers();
    int timeoutMs() const;

    std::function<void(const std::string&)> log_;
    ipc::UniqueFd epoll_;
    ipc::UniqueFd signals_;
    std::map<SourceId, Source> sources_;
    SourceId nextSource_ = 1;
    std::map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;
    bool stopping_ = false;
};

}  // namespace hostosd
