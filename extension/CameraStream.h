// The source object behind each of the camera's two streams: the output stream that video
// applications read and the sink stream into which the one authorised writer puts frames.
#pragma once

#include <hostos/cmio_extension.h>
#include <hostos/media.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "extension/MainThreadChecker.h"

namespace orvane {

class CameraDevice;

// Fixed stream identifiers, the same on every run and distinct from each other and the device's.
inline constexpr const char* kOutputStreamUUID = "F1D8EFE4-EF47-46D7-A2BB-73608E8A2B8A";
inline constexpr const char* kSinkStreamUUID = "C841EA9F-6F0B-44C3-8B46-AB92990CC7F1";

// One class serves both roles; `sink`, fixed at creation, tells them apart.
//
// Output stream ("Orvane Camera", direction source): counts its readers; the first start starts the
// owner's frame clock, the last stop stops it.
//
// Sink stream ("Orvane Input", direction sink): authorises one writer; while it runs, its
// consumption loop keeps one request for the writer's next buffer outstanding, hands each buffer
// to the owner (`receive`), reports it with a scheduled output and asks again, at once when more
// buffers wait, otherwise after one frame period. `generation` moves on with every start that takes
// effect and every stop; a request or task of another generation has no effect beyond releasing
// what it holds.
//
// Thread: every operation runs on the main queue (the host calls the source operations there, the
// consumption loop's tasks are posted there). The only code that runs elsewhere is the consume
// completion, which touches no field and moves everything to the main queue. Debug builds assert
// main-thread entry.
//
// Ownership: the device owns its streams; `owner` is a back-reference that reads as none once the
// device is gone. Every pending completion and task of the consumption loop owns its stream.
class CameraStream : public cmio::ExtensionStreamSource,
                     public std::enable_shared_from_this<CameraStream> {
  public:
    // Decides whether a client that asks to start the sink stream is a trusted writer.
    using TrustCheck = std::function<bool(const cmio::ExtensionClient&)>;

    // Builds the stream for `owner`: its one stream format from `format` (frame duration 1/30 s),
    // its property keys and its platform stream with this object as source. `format` is not kept by
    // the stream itself, only by its stream format. Main thread. Never none unless memory runs out.
    static std::shared_ptr<CameraStream> initWithOwner(std::weak_ptr<CameraDevice> owner, bool sink,
                                                       cm::FormatDescription format);
    ~CameraStream() override;
    CameraStream(const CameraStream&) = delete;
    CameraStream& operator=(const CameraStream&) = delete;

    // ---- Stream source (the host, main queue) ----
    std::vector<cmio::ExtensionStreamFormatRef> formats() override;
    cmio::PropertySet availableProperties() override;
    // Every value the stream has, whatever keys are asked for. Never fails.
    std::shared_ptr<cmio::ExtensionStreamProperties> streamPropertiesForProperties(
        const cmio::PropertySet& properties, cmio::ErrorLocation error) override;
    // Stores nothing: yes when the write names no other format index than 0 and no other frame
    // duration than 1/30 s (compared by value).
    bool setStreamProperties(const cmio::ExtensionStreamProperties& streamProperties,
                             cmio::ErrorLocation error) override;
    // Output stream: always yes. Sink stream: no while another client is the writer; otherwise the
    // trust check decides, and a yes records the client as the writer.
    bool authorizedToStartStreamForClient(const cmio::ExtensionClientRef& client) override;
    // Output stream: one more reader, yes. Sink stream: no without a writer; yes when running
    // already; otherwise starts a new generation and issues its first request before answering.
    bool startStreamAndReturnError(cmio::ErrorLocation error) override;
    // Output stream: one reader fewer (none below 0). Sink stream: stops, moves the generation on,
    // forgets the writer and makes the owner drop its latest frame. Always yes. Also called by the
    // provider, with no error location, when the writer's client departs.
    bool stopStreamAndReturnError(cmio::ErrorLocation error) override;

    // ---- Fields. Fixed at creation, readable from any thread (each read hands the caller its
    // own reference): ----
    std::shared_ptr<cmio::ExtensionStream> stream() const { return stream_; }
    std::weak_ptr<CameraDevice> owner() const { return owner_; }
    bool sink() const { return sink_; }
    // Any thread: the authorised writer (the caller's own reference), or none.
    cmio::ExtensionClientRef writer() const;
    // Main queue only:
    bool running() const;
    std::uint64_t readerCount() const;
    std::uint64_t generation() const;

  private:
    friend struct CameraStreamTesting;  // tests replace trustCheck_; nothing else touches it

    CameraStream() = default;

    // The consumption loop: asks for the writer's next buffer unless generation g has ended.
    void consume(std::uint64_t g);
    // The main-queue task that follows a consume completion of generation g.
    void consumed(std::uint64_t g, cm::SampleBuffer sampleBuffer, std::uint64_t sequenceNumber,
                  bool hasMoreSampleBuffers, const std::optional<ns::Error>& error);

    std::shared_ptr<cmio::ExtensionStream> stream_;
    std::vector<cmio::ExtensionStreamFormatRef> formats_;
    cmio::PropertySet availableProperties_;
    std::weak_ptr<CameraDevice> owner_;
    bool sink_ = false;
    mutable std::mutex writerMutex_;
    cmio::ExtensionClientRef writer_;  // guarded by writerMutex_; written on the main queue only
    bool running_ = false;
    std::uint64_t readerCount_ = 0;
    std::uint64_t generation_ = 0;

    TrustCheck trustCheck_;
    MainThreadChecker mainThread_;
};

}  // namespace orvane
