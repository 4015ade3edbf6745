// The daemon's event loop: epoll for descriptors, a signalfd for the stop signals, timers by due
// time.
#include "EventLoop.h"

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace hostosd {

namespace {

// The signal descriptor's source id; ids of added sources start at 1.
constexpr EventLoop::SourceId kSignalSource = 0;

// The seconds are widened to 64 bits before the multiplication, so 2 s and 5 ns give
// 2'000'000'005.
std::uint64_t monotonicNS() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

}  // namespace

EventLoop::EventLoop(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

bool EventLoop::open() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    // SIGTERM and SIGINT have to be blocked as well as named in the signalfd: an unblocked signal
    // would take its ordinary action instead of waiting to be read from the descriptor.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Non-blocking, because readSignals reads until nothing is left and would otherwise hang the
    // loop on its last read.
    signals_.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!epoll_ || !signals_) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kSignalSource;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &ev) == 0;
}

bool EventLoop::run(const std::function<void()>& afterEach) {
    epoll_event events[64];
    while (!stopping_) {
        // An interrupted wait gives -1 with EINTR: the event loop below is then skipped, but due
        // timers still run.
        const int n = ::epoll_wait(epoll_.get(), events, 64, timeoutMs());
        if (n < 0 && errno != EINTR) {
            log_(std::string("epoll_wait failed: ") + std::strerror(errno));
            return false;
        }
        // Once a handler or signal has set stopping_, the rest of the batch is dropped; the timers
        // and afterEach still get one last round.
        for (int i = 0; i < n && !stopping_; ++i) {
            const SourceId id = events[i].data.u64;
            if (id == kSignalSource) {
                readSignals();
            } else if (auto it = sources_.find(id); it != sources_.end()) {
                auto handler = it->second.handler;  // the handler may remove its source
                handler(events[i].events);
            }
            afterEach();
        }
        runTimers();
        afterEach();
    }
    return true;
}

void EventLoop::readSignals() {
    signalfd_siginfo si;
    while (::read(signals_.get(), &si, sizeof si) == sizeof si) {
        log_("stopping on signal " + std::to_string(si.ssi_signo));
        stopping_ = true;
    }
}

EventLoop::SourceId EventLoop::add(int fd, std::uint32_t events, Handler handler) {
    // Ids count up and are not handed out again, so an event still in the batch for a removed
    // source finds no entry in run(), even if its descriptor number is already in use by a new
    // one.
    const SourceId id = nextSource_++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    sources_.emplace(id, Source{fd, std::move(handler)});
    return id;
}

// With events 0 the source stays registered and its handler is kept, though epoll still reports
// EPOLLERR and EPOLLHUP. An unknown id is ignored.
void EventLoop::modify(SourceId id, std::uint32_t events) {
    const auto it = sources_.find(id);
    if (it == sources_.end()) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd, &ev);
}

void EventLoop::remove(SourceId id) {
    const auto it = sources_.find(id);
    if (it == sources_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    sources_.erase(it);
}

EventLoop::TimerId EventLoop::addTimer(std::chrono::nanoseconds delay, std::function<void()> fn) {
    const TimerId id = nextTimer_++;
    // A negative delay counts as 0; cast to unsigned as it is, it would wrap to a huge number.
    timers_.emplace(id,
                    Timer{monotonicNS() + std::uint64_t(std::max<std::int64_t>(0, delay.count())),
                          std::move(fn)});
    return id;
}

void EventLoop::cancelTimer(TimerId id) {
    timers_.erase(id);
}

void EventLoop::runTimers() {
    const std::uint64_t now = monotonicNS();
    // Due ids are collected first because a callback may add or cancel timers, which could
    // invalidate an iterator over timers_. A timer added by a callback waits for the next round,
    // even with no delay.
    std::vector<TimerId> due;
    for (auto& [id, t] : timers_) {
        if (t.due <= now) due.push_back(id);
    }
    for (TimerId id : due) {
        auto it = timers_.find(id);
        // An earlier callback of this round cancelled it.
        if (it == timers_.end()) continue;
        auto fn = std::move(it->second.fn);
        // Erased before the call, so the callback can cancel its own id harmlessly or add a new
        // timer.
        timers_.erase(it);
        fn();
    }
}

int EventLoop::timeoutMs() const {
    if (timers_.empty()) return -1;
    std::uint64_t earliest = ~0ull;
    for (auto& [id, t] : timers_) earliest = std::min(earliest, t.due);
    const std::uint64_t now = monotonicNS();
    if (earliest <= now) return 0;
    // Rounded up: with 1.2 ms left the wait is 2 ms, since 1 ms would wake the loop before
    // anything is due. The cap of 60,000 ms keeps the value within int; a later timer just costs
    // an extra wake-up, after which the wait is computed anew.
    return int(std::min<std::uint64_t>((earliest - now + 999'999) / 1'000'000, 60'000));
}

}  // namespace hostosd
