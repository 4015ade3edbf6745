// A test double of the camera-extension host: records what an extension's streams send and report,
// and holds their consume requests until the test answers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "hostos/cmio_extension.h"

namespace hostos::testing {

// Attach it with cmio::ExtensionProvider::attachHost (every stream of the provider's devices) or
// cmio::ExtensionStream::attachHost (one stream). The streams call it on their client queue; the
// test reads and answers from any thread. Every member is thread-safe.
class FakeExtensionHost : public cmio::ExtensionHost {
  public:
    struct Send {
        const cmio::ExtensionStream* stream = nullptr;
        cm::SampleBuffer
            sampleBuffer;  // the host's own reference, held until the record is dropped
        cmio::ExtensionStreamDiscontinuityFlags discontinuity = 0;
        std::uint64_t hostTimeInNanoseconds = 0;
    };
    struct ScheduledOutput {
        const cmio::ExtensionStream* stream = nullptr;
        std::uint64_t sequenceNumber = 0;
        std::uint64_t hostTimeInNanoseconds = 0;
    };
    struct ConsumeRequest {
        const cmio::ExtensionStream* stream = nullptr;
        cmio::ExtensionClientRef client;
        cmio::ExtensionStream::ConsumeCompletion completion;
    };
    struct ConsumeAnswer {
        cm::SampleBuffer sampleBuffer;
        std::uint64_t sequenceNumber = 0;
        cmio::ExtensionStreamDiscontinuityFlags discontinuity = 0;
        bool hasMoreSampleBuffers = false;
        std::optional<ns::Error> error;
    };

    // ---- ExtensionHost ----
    void sendSampleBuffer(cmio::ExtensionStream& stream, const cm::SampleBuffer& sampleBuffer,
                          cmio::ExtensionStreamDiscontinuityFlags discontinuity,
                          std::uint64_t hostTimeInNanoseconds) override;
    // Holds the request; nothing is answered until the test calls completeConsume.
    void consumeSampleBufferFromClient(
        cmio::ExtensionStream& stream, const cmio::ExtensionClientRef& client,
        cmio::ExtensionStream::ConsumeCompletion completion) override;
    void notifyScheduledOutputChanged(cmio::ExtensionStream& stream,
                                      const cmio::ExtensionScheduledOutput& output) override;

    // ---- Sends ----
    std::size_t sendCount() const;
    std::vector<Send> sends() const;
    // The records so far, which are forgotten here (and with them the host's buffer references).
    std::vector<Send> takeSends();

    // ---- Scheduled outputs ----
    std::vector<ScheduledOutput> scheduledOutputs() const;

    // ---- Consume requests, oldest first ----
    std::size_t pendingConsumeCount() const;
    // The oldest pending request's client, or none.
    cmio::ExtensionClientRef pendingConsumeClient() const;
    // Removes the oldest pending request and runs its completion with `answer` on the calling
    // thread. No when nothing is pending.
    bool completeConsume(ConsumeAnswer answer);
    // The same on a thread of its own, as the platform does; returns once the completion returned.
    bool completeConsumeOnThread(ConsumeAnswer answer);
    // Drops every pending request unanswered (their completions and what they hold are released).
    void dropPendingConsumes();

  private:
    std::optional<ConsumeRequest> takeOldestRequest();

    mutable std::mutex mutex_;
    std::vector<Send> sends_;
    std::vector<ScheduledOutput> scheduledOutputs_;
    std::vector<ConsumeRequest> pending_;
};

// A pixel buffer of any pixel format, zero-filled, with rows of width x 4 bytes.
// cv::pixelBufferCreate makes BGRA only; this stands for a picture in another format that a foreign
// writer might deliver, so that tests can show it is refused. None when memory cannot be had.
cv::PixelBuffer makePixelBufferWithFormat(std::size_t width, std::size_t height,
                                          cv::OSType pixelFormat);

}  // namespace hostos::testing
