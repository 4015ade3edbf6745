// The local simple queue: a bounded FIFO of sample-buffer references, safe from any thread.
#include <deque>
#include <mutex>

#include "hostos/media.h"

namespace cm {

namespace {

// Any thread; every member is guarded by mutex_.
class LocalSimpleQueue final : public SimpleQueueObject {
  public:
    explicit LocalSimpleQueue(std::int32_t capacity) : capacity_(capacity) {}

    std::int32_t count() const override {
        std::lock_guard lock(mutex_);
        // The cast cannot lose anything, because enqueue keeps the size within a 32-bit capacity.
        return static_cast<std::int32_t>(elements_.size());
    }
    // Needs no lock, as the capacity is const.
    std::int32_t capacity() const override { return capacity_; }
    OSStatus enqueue(SampleBuffer element) override {
        // Refusing null elements lets a null from dequeue mean an empty queue.
        if (!element) return kSimpleQueueError_RequiredParameterMissing;
        std::lock_guard lock(mutex_);
        // simpleQueueCreate admits only positive capacities, so the cast cannot turn a negative
        // one into a huge limit.
        if (elements_.size() >= static_cast<std::size_t>(capacity_)) {
            return kSimpleQueueError_QueueIsFull;
        }
        elements_.push_back(std::move(element));
        return kNoErr;
    }
    SampleBuffer dequeue() override {
        std::lock_guard lock(mutex_);
        if (elements_.empty()) return nullptr;
        // Moved out before pop_front destroys the slot, which hands the queue's reference to the
        // caller.
        SampleBuffer front = std::move(elements_.front());
        elements_.pop_front();
        return front;
    }

  private:
    const std::int32_t capacity_;
    mutable std::mutex mutex_;
    std::deque<SampleBuffer> elements_;  // guarded by mutex_
};

}  // namespace

OSStatus simpleQueueCreate(cf::Allocator, std::int32_t capacity, SimpleQueue* out) {
    // On failure *out is left untouched, unlike in pixelBufferCreate, which clears it first.
    if (out == nullptr || capacity <= 0) return kParamErr;
    *out = std::make_shared<LocalSimpleQueue>(capacity);
    return kNoErr;
}

std::int32_t simpleQueueGetCount(const SimpleQueue& queue) {
    // A null queue counts as 0, the same as an empty one.
    return queue ? queue->count() : 0;
}

std::int32_t simpleQueueGetCapacity(const SimpleQueue& queue) {
    return queue ? queue->capacity() : 0;
}

OSStatus simpleQueueEnqueue(const SimpleQueue& queue, SampleBuffer element) {
    if (!queue) return kSimpleQueueError_RequiredParameterMissing;
    // The queue never blocks or overwrites: when it is full, the element's reference is dropped
    // and the caller gets the error.
    return queue->enqueue(std::move(element));
}

SampleBuffer simpleQueueDequeue(const SimpleQueue& queue) {
    return queue ? queue->dequeue() : nullptr;
}

}  // namespace cm
