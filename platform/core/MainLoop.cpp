// The main queue's scheduler and the run loop that serves it on the main thread.
#include "MainLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "hostos/cf.h"
#include "hostos_internal/clock.h"
#include "hostos_internal/runloop.h"

namespace hostos::detail {

namespace {
thread_local bool tServing = false;

// Reads an eventfd's or a timerfd's counter back to zero (both are non-blocking).
void drain(int fd) {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}
}  // namespace

MainLoop& MainLoop::instance() {
    // Never destroyed: tasks may still be posted from other threads while the process exits.
    static MainLoop* const loop = new MainLoop();
    return *loop;
}

MainLoop::MainLoop()
    : timer_(aboveStandardStreams(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))),
      event_(aboveStandardStreams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    // Without them the main queue could not wait at all: nothing of the process could run.
    if (!timer_ || !event_) std::abort();
}

TaskKey MainLoop::post(std::uint64_t due, Task task) {
    TaskKey key;
    bool wake;
    {
        std::lock_guard lock(mutex_);
        key = TaskKey{due, nextSeq_++};
        tasks_.emplace(key, std::move(task));
        // Only a task due before what the sleeping loop waits for changes its plan.
        wake = waiting_ && (waitingFor_ == 0 || due < waitingFor_);
        if (wake) {
            waiting_ = false;  // one write is enough until it sleeps again
            ++wakeups_;
        }
    }
    if (wake) signal();
    return key;
}

Task MainLoop::remove(TaskKey key) {
    std::lock_guard lock(mutex_);
    const auto it = tasks_.find(key);
    if (it == tasks_.end()) return {};
    Task task = std::move(it->second);
    tasks_.erase(it);
    return task;
}

bool MainLoop::popDue(std::uint64_t limit, TaskKey* key, Task* task) {
    std::lock_guard lock(mutex_);
    if (tasks_.empty() || tasks_.begin()->first.due > limit) return false;
    auto node = tasks_.extract(tasks_.begin());
    *key = node.key();
    *task = std::move(node.mapped());
    return true;
}

std::uint64_t MainLoop::nextDue() const {
    std::lock_guard lock(mutex_);
    return tasks_.empty() ? ~std::uint64_t{0} : tasks_.begin()->first.due;
}

std::vector<Task> MainLoop::takeAll() {
    std::vector<Task> out;
    std::lock_guard lock(mutex_);
    out.reserve(tasks_.size());
    for (auto& [key, task] : tasks_) out.push_back(std::move(task));
    tasks_.clear();
    return out;
}

void MainLoop::wake() {
    {
        std::lock_guard lock(mutex_);
        if (!waiting_) return;
        waiting_ = false;
        ++wakeups_;
    }
    signal();
}

std::uint64_t MainLoop::armedDeadline() const {
    std::lock_guard lock(mutex_);
    return waiting_ ? waitingFor_ : 0;
}

std::uint64_t MainLoop::wakeups() const {
    std::lock_guard lock(mutex_);
    return wakeups_;
}

void MainLoop::signal() {
    const std::uint64_t one = 1;
    // A full counter (never, in practice) already wakes the loop.
    [[maybe_unused]] const ssize_t n = ::write(event_.get(), &one, sizeof one);
}

void MainLoop::waitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t deadline) {
    if (deadline != armed_) {
        // Absolute: the expiry is the task's due time, however long this call takes. Zero
        // disarms.
        itimerspec due{};
        due.it_value.tv_sec = static_cast<time_t>(deadline / 1'000'000'000u);
        due.it_value.tv_nsec = static_cast<long>(deadline % 1'000'000'000u);
        ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &due, nullptr);
        armed_ = deadline;
    }
    waiting_ = true;
    waitingFor_ = deadline;
    lock.unlock();
    pollfd fds[2] = {{event_.get(), POLLIN, 0}, {timer_.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents & POLLIN) drain(event_.get());
    if (fds[1].revents & POLLIN) drain(timer_.get());
    lock.lock();
    waiting_ = false;
    // An expired timer is armed afresh, even for the same deadline, by the next wait.
    if (fds[1].revents & POLLIN) armed_ = 0;
}

void MainLoop::run() {
    ServingScope serving;
    std::unique_lock lock(mutex_);
    ++running_;
    stopRequested_ = false;
    while (!stopRequested_) {
        if (tasks_.empty()) {
            waitLocked(lock, 0);
            continue;
        }
        const std::uint64_t due = tasks_.begin()->first.due;
        const std::uint64_t now = hostTimeNS();
        if (due <= now) {
            Task task = std::move(tasks_.begin()->second);
            tasks_.erase(tasks_.begin());
            lock.unlock();
            task();
            task = nullptr;  // captures go before the lock is taken again
            lock.lock();
            continue;
        }
        // The virtual clock moves only when the test says so: wait for a post or a wake. The
        // host clock is CLOCK_MONOTONIC; the loop re-checks after every wake-up and never runs a
        // task early.
        waitLocked(lock, virtualTimeActive() ? 0 : due);
    }
    stopRequested_ = false;
    --running_;
}

void MainLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        if (running_ == 0) return;
        stopRequested_ = true;
        if (!waiting_) return;
        waiting_ = false;
        ++wakeups_;
    }
    signal();
}

MainLoop::ServingScope::ServingScope() : previous_(tServing) {
    tServing = true;
}
MainLoop::ServingScope::~ServingScope() {
    tServing = previous_;
}
bool MainLoop::isServingThread() {
    return tServing;
}

void postToMainQueue(std::uint64_t dueNS, std::function<void()> task) {
    MainLoop::instance().post(dueNS == 0 ? hostTimeNS() : dueNS, std::move(task));
}

bool isMainQueueThread() {
    return MainLoop::isServingThread();
}

std::uint64_t mainQueueArmedDeadline() {
    return MainLoop::instance().armedDeadline();
}

std::uint64_t mainQueueWakeups() {
    return MainLoop::instance().wakeups();
}

}  // namespace hostos::detail

namespace cf {

void runLoopRun() {
    hostos::detail::MainLoop::instance().run();
}
void runLoopStop() {
    hostos::detail::MainLoop::instance().stop();
}

}  // namespace cf
