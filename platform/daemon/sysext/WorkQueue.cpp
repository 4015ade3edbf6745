// The service's background thread and the hand-back of its results to the loop.
#include "WorkQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace hostosd::sysext {

WorkQueue::WorkQueue(DaemonContext& context)
    : context_(context), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_) watch_ = context_.watch(wake_.get(), [this] { complete(); });
    thread_ = std::thread([this] { run(); });
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    work_.notify_all();
    // The mutex is free by now, because run() takes it again after its current job and would
    // otherwise never end.
    thread_.join();
    if (watch_ != 0) context_.unwatch(watch_);
}

void WorkQueue::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    work_.notify_one();
}

void WorkQueue::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the mutex, so post() on the loop thread does not wait for a slow job.
        Completion completion = job();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            done_.push_back(std::move(completion));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
    }
}

void WorkQueue::complete() {
    std::uint64_t count = 0;
    // One read resets the counter: three jobs finished before the loop wakes leave 3 here and
    // three entries in done_. Reading comes before the swap, so a completion pushed after the swap
    // still has its own wake-up ahead.
    [[maybe_unused]] const auto n = ::read(wake_.get(), &count, sizeof count);
    std::deque<Completion> done;
    {
        std::lock_guard lock(mutex_);
        // Emptied in one step so that completions run unlocked and may call post() themselves.
        done.swap(done_);
    }
    for (auto& completion : done) {
        if (completion) completion();
    }
}

}  // namespace hostosd::sysext
