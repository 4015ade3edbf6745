// The device source of the one camera: its platform device, its two streams, the black frame, the
// latest frame from the sink stream and the 30 Hz frame clock that sends one of them per tick.
#pragma once

#include <hostos/cmio_extension.h>
#include <hostos/dispatch.h>
#include <hostos/media.h>

#include <cstdint>
#include <memory>

#include "extension/MainThreadChecker.h"

namespace orvane {

class CameraStream;

// Fixed device identifier, the same on every run, distinct from the two stream identifiers.
inline constexpr const char* kDeviceUUID = "ED441F18-2A11-4E59-9108-DA059FE6BD14";
// A latest frame older than this is dropped and black is sent instead.
inline constexpr std::uint64_t kFrameFreshnessNS = 250'000'000;
// The platform's kIOAudioDeviceTransportTypeVirtual, 'virt'.
inline constexpr std::uint32_t kTransportTypeVirtual = 0x76697274;
inline constexpr std::uint64_t kFrameClockLeewayNS = 1'000'000;

// Thread: everything runs on the main queue (host calls, ticks, the sink stream's tasks), so the
// fields need no lock; debug builds assert main-thread entry. Once `stop` has cancelled the timer
// no further tick runs.
//
// Ownership: the provider source owns the device; the device owns its platform device, both
// streams, the timer and its pictures. While the timer exists its handler owns the device: that
// cycle lasts only until `stop` cancels the timer.
class CameraDevice : public cmio::ExtensionDeviceSource,
                     public std::enable_shared_from_this<CameraDevice> {
  public:
    // Builds the black frame, the format description, the platform device "Orvane Camera" and both
    // streams (output first), and adds both streams in that order. None when any step fails; what
    // was already made is released. Main thread.
    static std::shared_ptr<CameraDevice> init();
    // Stops the frame clock and releases the pictures, then the streams and the platform device.
    ~CameraDevice() override;
    CameraDevice(const CameraDevice&) = delete;
    CameraDevice& operator=(const CameraDevice&) = delete;

    // ---- Device source (the host, main queue) ----
    cmio::PropertySet availableProperties() override;
    // Model "Orvane Camera" and transport type 'virt', whatever keys are asked for. Never fails.
    std::shared_ptr<cmio::ExtensionDeviceProperties> devicePropertiesForProperties(
        const cmio::PropertySet& properties, cmio::ErrorLocation error) override;
    // Stores nothing; always yes.
    bool setDeviceProperties(const cmio::ExtensionDeviceProperties& deviceProperties,
                             cmio::ErrorLocation error) override;

    // ---- Called by the streams, main queue ----
    // Keeps the buffer's picture as the latest frame when it is 1280 x 720 BGRA; anything else is
    // dropped and leaves the current frame and its age alone. The caller holds `sampleBuffer`
    // throughout. No pixel is copied.
    void receive(const cm::SampleBuffer& sampleBuffer);
    // Forgets the latest frame; the next tick sends black.
    void clear();
    // Starts the frame clock: the first tick at once, then one every 33,333,333 ns. A second start
    // while it runs changes nothing.
    void start();
    // Cancels the frame clock (no tick runs afterwards) and, in every case, forgets the latest
    // frame.
    void stop();

    // ---- Fields fixed once init returns, readable from any thread; each read hands the caller
    // its own reference ----
    std::shared_ptr<cmio::ExtensionDevice> device() const { return device_; }
    std::shared_ptr<CameraStream> output() const { return output_; }
    std::shared_ptr<CameraStream> input() const { return input_; }

  private:
    CameraDevice() = default;
    // One tick of the frame clock.
    void tick();

    cv::PixelBuffer latest_;
    cv::PixelBuffer black_;
    cm::FormatDescription format_;
    std::uint64_t receivedAt_ = 0;
    dispatch::Source timer_;
    std::shared_ptr<cmio::ExtensionDevice> device_;
    std::shared_ptr<CameraStream> output_;
    std::shared_ptr<CameraStream> input_;

    MainThreadChecker mainThread_;
};

}  // namespace orvane
