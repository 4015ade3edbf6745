// A test double of the camera-extension host that records sends and scheduled outputs and holds
// consume requests for the test to answer.
#include "hostos/testing/FakeExtensionHost.h"

#include <thread>
#include <utility>

#include "hostos_internal/surface.h"

namespace hostos::testing {

// Records the call and returns without sending anything on. Only the stream's address is stored,
// so a record does not keep its stream alive.
void FakeExtensionHost::sendSampleBuffer(cmio::ExtensionStream& stream,
                                         const cm::SampleBuffer& sampleBuffer,
                                         cmio::ExtensionStreamDiscontinuityFlags discontinuity,
                                         std::uint64_t hostTimeInNanoseconds) {
    std::lock_guard lock(mutex_);
    sends_.push_back({&stream, sampleBuffer, discontinuity, hostTimeInNanoseconds});
}

// The completion is stored, not called. It waits until completeConsume or completeConsumeOnThread
// answers it, or dropPendingConsumes discards it. New requests go to the back and answers take the
// front, so they are served in order of arrival.
void FakeExtensionHost::consumeSampleBufferFromClient(
    cmio::ExtensionStream& stream, const cmio::ExtensionClientRef& client,
    cmio::ExtensionStream::ConsumeCompletion completion) {
    std::lock_guard lock(mutex_);
    pending_.push_back({&stream, client, std::move(completion)});
}

void FakeExtensionHost::notifyScheduledOutputChanged(cmio::ExtensionStream& stream,
                                                     const cmio::ExtensionScheduledOutput& output) {
    std::lock_guard lock(mutex_);
    scheduledOutputs_.push_back({&stream, output.sequenceNumber(), output.hostTimeInNanoseconds()});
}

std::size_t FakeExtensionHost::sendCount() const {
    std::lock_guard lock(mutex_);
    return sends_.size();
}

// Hands out a copy, so a test can walk through it while other threads go on sending. The record
// itself stays, and later calls return the same sends again.
std::vector<FakeExtensionHost::Send> FakeExtensionHost::sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
}

// Reading and emptying happen under one lock, so a send arriving meanwhile lands in the next take
// and is neither lost nor seen twice.
std::vector<FakeExtensionHost::Send> FakeExtensionHost::takeSends() {
    std::lock_guard lock(mutex_);
    return std::exchange(sends_, {});
}

std::vector<FakeExtensionHost::ScheduledOutput> FakeExtensionHost::scheduledOutputs() const {
    std::lock_guard lock(mutex_);
    return scheduledOutputs_;
}

std::size_t FakeExtensionHost::pendingConsumeCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

// Looks at the request the next completeConsume will answer without removing it; null when none is
// pending.
cmio::ExtensionClientRef FakeExtensionHost::pendingConsumeClient() const {
    std::lock_guard lock(mutex_);
    return pending_.empty() ? nullptr : pending_.front().client;
}

// Removal under the lock gives each request to one caller only, so two threads answering at once
// cannot run the same completion twice.
std::optional<FakeExtensionHost::ConsumeRequest> FakeExtensionHost::takeOldestRequest() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    ConsumeRequest request = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return request;
}

// With nothing pending the answer is discarded and false tells the test so.
bool FakeExtensionHost::completeConsume(ConsumeAnswer answer) {
    std::optional<ConsumeRequest> request = takeOldestRequest();
    if (!request) return false;
    // The completion runs outside the lock: it may post work that calls back into this host.
    request->completion(std::move(answer.sampleBuffer), answer.sequenceNumber, answer.discontinuity,
                        answer.hasMoreSampleBuffers, std::move(answer.error));
    return true;
}

// Capturing the locals by reference works because the thread is joined before they go out of
// scope. The join also means the completion has returned by the time this does, so a completion
// must not wait for the calling thread.
bool FakeExtensionHost::completeConsumeOnThread(ConsumeAnswer answer) {
    std::optional<ConsumeRequest> request = takeOldestRequest();
    if (!request) return false;
    std::thread platformThread([&request, &answer] {
        request->completion(std::move(answer.sampleBuffer), answer.sequenceNumber,
                            answer.discontinuity, answer.hasMoreSampleBuffers,
                            std::move(answer.error));
        // The platform lets go of the completion (and what it captured) on its own thread too.
        request.reset();
    });
    platformThread.join();
    return true;
}

void FakeExtensionHost::dropPendingConsumes() {
    // Declared outside the locked block so that the completions, and whatever they captured, are
    // destroyed after the lock is released; a destructor may then call back into this host. None
    // of the completions is called.
    std::vector<ConsumeRequest> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(pending_);
    }
}

cv::PixelBuffer makePixelBufferWithFormat(std::size_t width, std::size_t height,
                                          cv::OSType pixelFormat) {
    return cv::detail::pixelBufferCreateWithAnyFormat(width, height, pixelFormat);
}

}  // namespace hostos::testing
