// Counting semaphores whose wait deadlines are on the host clock, real or virtual.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "VirtualClock.h"
#include "hostos/dispatch.h"
#include "hostos_internal/clock.h"

namespace dispatch {

// Any thread; value_ and waiters_ are guarded by mutex_.
class SemaphoreObject : public std::enable_shared_from_this<SemaphoreObject> {
  public:
    explicit SemaphoreObject(long value) : value_(value) {}
    long signal();
    long wait(Time timeout);
    // Makes timed waiters re-read the clock (the virtual clock moved, or virtual time ended).
    void poke() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long value_;
    long waiters_ = 0;
};

namespace {

// Semaphores with a timed waiter, so that moving the virtual clock can wake them. Lock order:
// a semaphore's mutex, then gTimedMutex; the waker copies the list and pokes with no lock held.
std::mutex gTimedMutex;
std::vector<std::weak_ptr<SemaphoreObject>>& timedWaiters() {
    static auto* list = new std::vector<std::weak_ptr<SemaphoreObject>>();
    return *list;
}

constexpr long kTimedOut = 49;  // KERN_OPERATION_TIMED_OUT

}  // namespace

long SemaphoreObject::signal() {
    {
        std::lock_guard lock(mutex_);
        ++value_;
        if (waiters_ == 0) return 0;
    }
    // One count wakes one waiter, and outside the lock, so that it does not wake only to block on
    // the mutex. Timed and untimed waiters share the condition; each re-checks the count first.
    changed_.notify_one();
    return 1;
}

long SemaphoreObject::wait(Time timeout) {
    std::unique_lock lock(mutex_);
    if (value_ > 0) {
        --value_;
        return 0;
    }
    if (timeout == TIME_NOW) return kTimedOut;

    const bool timed = timeout != TIME_FOREVER;
    std::weak_ptr<SemaphoreObject> self = weak_from_this();
    if (timed) {
        std::lock_guard listLock(gTimedMutex);
        timedWaiters().push_back(self);
    }
    ++waiters_;
    long result = 0;
    for (;;) {
        if (value_ > 0) {
            --value_;
            break;
        }
        if (!timed) {
            changed_.wait(lock);
            continue;
        }
        // Read under mutex_ after registering: a waker that moves the clock later pokes us.
        if (hostos::detail::hostTimeNS() >= timeout) {
            result = kTimedOut;
            break;
        }
        if (hostos::detail::virtualTimeActive()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(
                lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(timeout)));
        }
    }
    --waiters_;
    if (timed) {
        std::lock_guard listLock(gTimedMutex);
        auto& list = timedWaiters();
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) {
            return !w.owner_before(self) && !self.owner_before(w);
        });
        if (it != list.end()) list.erase(it);
    }
    return result;
}

Semaphore semaphoreCreate(long value) {
    if (value < 0) return nullptr;
    return std::make_shared<SemaphoreObject>(value);
}

long semaphoreSignal(const Semaphore& semaphore) {
    return semaphore ? semaphore->signal() : 0;
}

long semaphoreWait(const Semaphore& semaphore, Time timeout) {
    return semaphore ? semaphore->wait(timeout) : kTimedOut;
}

}  // namespace dispatch

namespace hostos::detail {

void wakeTimedSemaphoreWaiters() {
    std::vector<std::shared_ptr<dispatch::SemaphoreObject>> live;
    {
        std::lock_guard listLock(dispatch::gTimedMutex);
        for (const auto& w : dispatch::timedWaiters()) {
            if (auto s = w.lock()) live.push_back(std::move(s));
        }
    }
    for (const auto& s : live) s->poke();
}

}  // namespace hostos::detail
