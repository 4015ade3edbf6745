// The main queue's scheduler and the run loop that serves it on the main thread.
#include "MainLoop.h"

#include <chrono>

#include "hostos/cf.h"
#include "hostos_internal/clock.h"
#include "hostos_internal/runloop.h"

namespace hostos::detail {

namespace {
thread_local bool tServing = false;
}

MainLoop& MainLoop::instance() {
    // Never destroyed: tasks may still be posted from other threads while the process exits.
    static MainLoop* const loop = new MainLoop();
    return *loop;
}

TaskKey MainLoop::post(std::uint64_t due, Task task) {
    std::lock_guard lock(mutex_);
    const TaskKey key{due, nextSeq_++};
    tasks_.emplace(key, std::move(task));
    wakeup_.notify_all();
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
    std::lock_guard lock(mutex_);
    wakeup_.notify_all();
}

void MainLoop::run() {
    ServingScope serving;
    std::unique_lock lock(mutex_);
    ++running_;
    stopRequested_ = false;
    while (!stopRequested_) {
        if (tasks_.empty()) {
            wakeup_.wait(lock);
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
        if (virtualTimeActive()) {
            // The virtual clock moves only when the test says so; wait for a post or a wake.
            wakeup_.wait(lock);
        } else {
            // steady_clock is CLOCK_MONOTONIC, the host clock; the loop re-checks, never runs
            // early.
            wakeup_.wait_until(
                lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
        }
    }
    stopRequested_ = false;
    --running_;
}

void MainLoop::stop() {
    std::lock_guard lock(mutex_);
    if (running_ == 0) return;
    stopRequested_ = true;
    wakeup_.notify_all();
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

}  // namespace hostos::detail

namespace cf {

void runLoopRun() {
    hostos::detail::MainLoop::instance().run();
}
void runLoopStop() {
    hostos::detail::MainLoop::instance().stop();
}

}  // namespace cf
