// Repeating timer sources on the main queue, scheduled against absolute deadlines.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "MainLoop.h"
#include "hostos/dispatch.h"
#include "hostos_internal/clock.h"

namespace dispatch {

using hostos::detail::MainLoop;
using hostos::detail::TaskKey;

// Configured from any thread; its handler runs on the main queue. Every member below mutex_ is
// guarded by it. At most one tick is pending in the MainLoop at a time (pending_); a tick that
// finds its generation outdated (the timer was set again or cancelled) does nothing.
class SourceObject : public std::enable_shared_from_this<SourceObject> {
  public:
    void setTimer(Time start, std::uint64_t interval);
    void setHandler(Block handler);
    void resume();
    void cancel();
    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

  private:
    void fire(std::uint64_t generation);
    void scheduleLocked();
    Block unscheduleLocked();
    bool repeats() const { return interval_ != 0 && interval_ != TIME_FOREVER; }

    mutable std::mutex mutex_;
    std::condition_variable idle_;  // signalled when a running handler returns
    std::shared_ptr<Block> handler_;
    bool timerSet_ = false;
    bool resumed_ = false;
    bool cancelled_ = false;
    bool firing_ = false;
    std::thread::id firingThread_;
    Time start_ = TIME_FOREVER;
    std::uint64_t interval_ = 0;
    std::uint64_t index_ = 0;  // the pending tick is due at start_ + index_ * interval_
    std::uint64_t generation_ = 0;
    std::optional<TaskKey> pending_;
};

namespace {

// start + index * interval, saturating at TIME_FOREVER.
Time deadline(Time start, std::uint64_t index, std::uint64_t interval) {
    if (start == TIME_FOREVER) return TIME_FOREVER;
    if (index == 0) return start;
    if (interval > (TIME_FOREVER - start) / index) return TIME_FOREVER;
    return start + index * interval;
}

}  // namespace

void SourceObject::scheduleLocked() {
    const Time due = deadline(start_, index_, interval_);
    if (due == TIME_FOREVER) return;
    const std::uint64_t generation = generation_;
    pending_ = MainLoop::instance().post(
        due, [self = shared_from_this(), generation] { self->fire(generation); });
}

Block SourceObject::unscheduleLocked() {
    if (!pending_) return {};
    Block removed = MainLoop::instance().remove(*pending_);
    pending_.reset();
    return removed;
}

void SourceObject::setTimer(Time start, std::uint64_t interval) {
    Block stale;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        ++generation_;
        stale = unscheduleLocked();
        start_ = start == TIME_NOW ? hostos::detail::hostTimeNS() : start;
        interval_ = interval;
        index_ = 0;
        timerSet_ = true;
        if (resumed_) scheduleLocked();
    }
}

void SourceObject::setHandler(Block handler) {
    std::shared_ptr<Block> old;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;  // the block goes with this call
        old = std::move(handler_);
        if (handler) handler_ = std::make_shared<Block>(std::move(handler));
    }
}

void SourceObject::resume() {
    std::lock_guard lock(mutex_);
    if (cancelled_ || resumed_) return;
    resumed_ = true;
    if (timerSet_ && !pending_) scheduleLocked();
}

void SourceObject::cancel() {
    std::shared_ptr<Block> handler;
    Block stale;
    {
        std::unique_lock lock(mutex_);
        if (!cancelled_) {
            cancelled_ = true;
            ++generation_;
            stale = unscheduleLocked();
            handler = std::move(handler_);
        }
        // A handler running on another thread finishes before cancel returns; one running on this
        // thread (cancel from inside the handler) cannot be waited for and ends on its own.
        if (firing_ && firingThread_ != std::this_thread::get_id()) {
            idle_.wait(lock, [this] { return !firing_; });
        }
    }
    // The handler and its captures go here, outside the lock (or, when it is running on this
    // thread, as soon as it returns).
}

void SourceObject::fire(std::uint64_t generation) {
    std::shared_ptr<Block> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || generation != generation_) return;
        pending_.reset();
        handler = handler_;
        firing_ = true;
        firingThread_ = std::this_thread::get_id();
    }
    if (handler && *handler) (*handler)();
    {
        std::lock_guard lock(mutex_);
        firing_ = false;
        idle_.notify_all();
        if (!cancelled_ && generation == generation_ && repeats()) {
            // The next absolute deadline after the one that fired; a tick that ran more than an
            // interval late skips the deadlines it missed instead of firing them in a burst.
            ++index_;
            const Time now = hostos::detail::hostTimeNS();
            if (deadline(start_, index_, interval_) <= now && now > start_) {
                index_ = (now - start_) / interval_ + 1;
            }
            scheduleLocked();
        }
    }
    handler.reset();  // outside the lock: after a cancel this is the last reference
}

Source sourceCreate(SourceType type, std::uintptr_t handle, std::uintptr_t mask,
                    const Queue& queue) {
    if (type != SOURCE_TYPE_TIMER || handle != 0 || mask != 0 || !queue) return nullptr;
    return std::make_shared<SourceObject>();
}

void sourceSetTimer(const Source& source, Time start, std::uint64_t interval,
                    std::uint64_t /*leeway*/) {
    // Ticks always come at their deadline as soon as the queue is free, which is within any
    // leeway; under virtual time they come exactly at it.
    if (source) source->setTimer(start, interval);
}

void sourceSetEventHandler(const Source& source, Block handler) {
    if (source) source->setHandler(std::move(handler));
}

void resume(const Source& source) {
    if (source) source->resume();
}

void sourceCancel(const Source& source) {
    if (source) source->cancel();
}

bool sourceTestCancel(const Source& source) {
    return source && source->isCancelled();
}

}  // namespace dispatch
