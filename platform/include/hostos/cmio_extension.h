// The camera-extension host interface, service side: what a camera extension creates and what the
// host calls. The extension builds a provider with devices and streams, each backed by a source
// object of its own, and hands the provider to the host with startServiceWithProvider. From then on
// the host (the platform daemon, reached through this library) calls the sources on the provider's
// client queue.
//
// Sources are referred to, not owned: the extension keeps each source alive at least as long as the
// platform object it created with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostos/cf.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"
#include "hostos/ns.h"

namespace cmio {

// Property keys.
using ExtensionProperty = std::string;
inline const ExtensionProperty CMIOExtensionPropertyProviderName = "provider.name";
inline const ExtensionProperty CMIOExtensionPropertyProviderManufacturer = "provider.manufacturer";
inline const ExtensionProperty CMIOExtensionPropertyDeviceModel = "device.model";
inline const ExtensionProperty CMIOExtensionPropertyDeviceTransportType = "device.transportType";
inline const ExtensionProperty CMIOExtensionPropertyStreamActiveFormatIndex =
    "stream.activeFormatIndex";
inline const ExtensionProperty CMIOExtensionPropertyStreamFrameDuration = "stream.frameDuration";
inline const ExtensionProperty CMIOExtensionPropertyStreamSinkBufferQueueSize =
    "stream.sinkBufferQueueSize";
inline const ExtensionProperty CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup =
    "stream.sinkBuffersRequiredForStartup";
using PropertySet = std::set<ExtensionProperty>;

// A client process connected to the host. One record per client connection: the clientID is unique
// per connection; signingID is read by the platform from the client's own executable (none when it
// carries no readable signature); pid is the kernel's, never the client's word.
class ExtensionClient {
  public:
    ExtensionClient(ns::UUID clientID, std::optional<std::string> signingID, std::int32_t pid)
        : clientID_(clientID), signingID_(std::move(signingID)), pid_(pid) {}
    const ns::UUID& clientID() const { return clientID_; }
    const std::optional<std::string>& signingID() const { return signingID_; }
    std::int32_t pid() const { return pid_; }

  private:
    ns::UUID clientID_;
    std::optional<std::string> signingID_;
    std::int32_t pid_;
};
using ExtensionClientRef = std::shared_ptr<const ExtensionClient>;

// Error locations (NSError **). The host passes one; the sources of this system never write it.
using ErrorLocation = std::optional<ns::Error>*;

// ---- Property states -------------------------------------------------------------------------

class ExtensionProviderProperties {
  public:
    static std::shared_ptr<ExtensionProviderProperties> providerPropertiesWithDictionary(
        const cf::Dictionary& dictionary);
    const std::optional<std::string>& name() const { return name_; }
    void setName(std::optional<std::string> v) { name_ = std::move(v); }
    const std::optional<std::string>& manufacturer() const { return manufacturer_; }
    void setManufacturer(std::optional<std::string> v) { manufacturer_ = std::move(v); }

  private:
    std::optional<std::string> name_;
    std::optional<std::string> manufacturer_;
};

class ExtensionDeviceProperties {
  public:
    static std::shared_ptr<ExtensionDeviceProperties> devicePropertiesWithDictionary(
        const cf::Dictionary& dictionary);
    const std::optional<std::string>& model() const { return model_; }
    void setModel(std::optional<std::string> v) { model_ = std::move(v); }
    const std::optional<ns::Number>& transportType() const { return transportType_; }
    void setTransportType(std::optional<ns::Number> v) { transportType_ = v; }

  private:
    std::optional<std::string> model_;
    std::optional<ns::Number> transportType_;
};

class ExtensionStreamProperties {
  public:
    static std::shared_ptr<ExtensionStreamProperties> streamPropertiesWithDictionary(
        const cf::Dictionary& dictionary);
    const std::optional<ns::Number>& activeFormatIndex() const { return activeFormatIndex_; }
    void setActiveFormatIndex(std::optional<ns::Number> v) { activeFormatIndex_ = v; }
    // The frame duration in its dictionary form (cm::timeCopyAsDictionary).
    const std::optional<cf::Dictionary>& frameDuration() const { return frameDuration_; }
    void setFrameDuration(std::optional<cf::Dictionary> v) { frameDuration_ = std::move(v); }
    const std::optional<ns::Number>& sinkBufferQueueSize() const { return sinkBufferQueueSize_; }
    void setSinkBufferQueueSize(std::optional<ns::Number> v) { sinkBufferQueueSize_ = v; }
    const std::optional<ns::Number>& sinkBuffersRequiredForStartup() const {
        return sinkBuffersRequiredForStartup_;
    }
    void setSinkBuffersRequiredForStartup(std::optional<ns::Number> v) {
        sinkBuffersRequiredForStartup_ = v;
    }

  private:
    std::optional<ns::Number> activeFormatIndex_;
    std::optional<cf::Dictionary> frameDuration_;
    std::optional<ns::Number> sinkBufferQueueSize_;
    std::optional<ns::Number> sinkBuffersRequiredForStartup_;
};

// ---- Formats and scheduled outputs -------------------------------------------------------------

class ExtensionStreamFormat {
  public:
    static std::shared_ptr<ExtensionStreamFormat> streamFormatWithFormatDescription(
        cm::FormatDescription formatDescription, cm::Time maxFrameDuration,
        cm::Time minFrameDuration, std::optional<std::vector<cf::Dictionary>> validFrameDurations);
    const cm::FormatDescription& formatDescription() const { return formatDescription_; }
    cm::Time maxFrameDuration() const { return maxFrameDuration_; }
    cm::Time minFrameDuration() const { return minFrameDuration_; }
    const std::optional<std::vector<cf::Dictionary>>& validFrameDurations() const {
        return validFrameDurations_;
    }

  private:
    cm::FormatDescription formatDescription_;
    cm::Time maxFrameDuration_{};
    cm::Time minFrameDuration_{};
    std::optional<std::vector<cf::Dictionary>> validFrameDurations_;
};
using ExtensionStreamFormatRef = std::shared_ptr<ExtensionStreamFormat>;

class ExtensionScheduledOutput {
  public:
    static std::shared_ptr<ExtensionScheduledOutput> scheduledOutputWithSequenceNumber(
        std::uint64_t sequenceNumber, std::uint64_t hostTimeInNanoseconds);
    std::uint64_t sequenceNumber() const { return sequenceNumber_; }
    std::uint64_t hostTimeInNanoseconds() const { return hostTimeInNanoseconds_; }

  private:
    std::uint64_t sequenceNumber_ = 0;
    std::uint64_t hostTimeInNanoseconds_ = 0;
};

// ---- Source interfaces (implemented by the extension, called by the host on the client queue) ---

class ExtensionProviderSource {
  public:
    virtual ~ExtensionProviderSource() = default;
    virtual bool connectClient(const ExtensionClientRef& client, ErrorLocation error) = 0;
    virtual void disconnectClient(const ExtensionClientRef& client) = 0;
    virtual PropertySet availableProperties() = 0;
    virtual std::shared_ptr<ExtensionProviderProperties> providerPropertiesForProperties(
        const PropertySet& properties, ErrorLocation error) = 0;
    virtual bool setProviderProperties(const ExtensionProviderProperties& providerProperties,
                                       ErrorLocation error) = 0;
};

class ExtensionDeviceSource {
  public:
    virtual ~ExtensionDeviceSource() = default;
    virtual PropertySet availableProperties() = 0;
    virtual std::shared_ptr<ExtensionDeviceProperties> devicePropertiesForProperties(
        const PropertySet& properties, ErrorLocation error) = 0;
    virtual bool setDeviceProperties(const ExtensionDeviceProperties& deviceProperties,
                                     ErrorLocation error) = 0;
};

class ExtensionStreamSource {
  public:
    virtual ~ExtensionStreamSource() = default;
    virtual std::vector<ExtensionStreamFormatRef> formats() = 0;
    virtual PropertySet availableProperties() = 0;
    virtual std::shared_ptr<ExtensionStreamProperties> streamPropertiesForProperties(
        const PropertySet& properties, ErrorLocation error) = 0;
    virtual bool setStreamProperties(const ExtensionStreamProperties& streamProperties,
                                     ErrorLocation error) = 0;
    virtual bool authorizedToStartStreamForClient(const ExtensionClientRef& client) = 0;
    virtual bool startStreamAndReturnError(ErrorLocation error) = 0;
    virtual bool stopStreamAndReturnError(ErrorLocation error) = 0;
};

// ---- Platform objects --------------------------------------------------------------------------

enum class ExtensionStreamDirection : std::int64_t { Source = 0, Sink = 1 };
inline constexpr ExtensionStreamDirection CMIOExtensionStreamDirectionSource =
    ExtensionStreamDirection::Source;
inline constexpr ExtensionStreamDirection CMIOExtensionStreamDirectionSink =
    ExtensionStreamDirection::Sink;
enum class ExtensionStreamClockType : std::int64_t {
    HostTime = 0,
    LinkedCoreAudioDeviceUID = 1,
    Custom = 2
};
inline constexpr ExtensionStreamClockType CMIOExtensionStreamClockTypeHostTime =
    ExtensionStreamClockType::HostTime;
using ExtensionStreamDiscontinuityFlags = std::uint32_t;
inline constexpr ExtensionStreamDiscontinuityFlags CMIOExtensionStreamDiscontinuityFlagNone = 0;

class ExtensionHost;

class ExtensionStream : public std::enable_shared_from_this<ExtensionStream> {
  public:
    // initWithLocalizedName:streamID:direction:clockType:source:
    static std::shared_ptr<ExtensionStream> create(std::string localizedName, ns::UUID streamID,
                                                   ExtensionStreamDirection direction,
                                                   ExtensionStreamClockType clockType,
                                                   ExtensionStreamSource* source);

    const std::string& localizedName() const { return localizedName_; }
    const ns::UUID& streamID() const { return streamID_; }
    ExtensionStreamDirection direction() const { return direction_; }
    ExtensionStreamClockType clockType() const { return clockType_; }
    ExtensionStreamSource* source() const { return source_; }

    // Source streams: delivers the buffer to every client that has the stream started. Nothing is
    // delivered before the provider was handed to the host.
    void sendSampleBuffer(const cm::SampleBuffer& sampleBuffer,
                          ExtensionStreamDiscontinuityFlags discontinuity,
                          std::uint64_t hostTimeInNanoseconds);

    // Sink streams: asks for the client's next buffer. The completion runs once, later (never
    // inside the call), on the client queue or a platform thread: with the buffer its writer
    // enqueued (taken out of the writer's queue, which fires the writer's queue-altered callback),
    // its sequence number, discontinuity flags, whether more of the client's buffers wait, and no
    // error; or with no buffer and an error when the request cannot be served (the client went
    // away, the stream or host is gone).
    using ConsumeCompletion =
        std::function<void(cm::SampleBuffer sampleBuffer, std::uint64_t sequenceNumber,
                           ExtensionStreamDiscontinuityFlags discontinuity,
                           bool hasMoreSampleBuffers, std::optional<ns::Error> error)>;
    void consumeSampleBufferFromClient(const ExtensionClientRef& client,
                                       ConsumeCompletion completionHandler);
    // Sink streams: reports a consumed buffer.
    void notifyScheduledOutputChanged(
        const std::shared_ptr<ExtensionScheduledOutput>& scheduledOutput);

    // Host attachment (set by the provider when it is handed to a host; tests attach a double).
    void attachHost(std::shared_ptr<ExtensionHost> host);
    const std::shared_ptr<ExtensionHost>& host() const { return host_; }

  private:
    ExtensionStream() = default;
    std::string localizedName_;
    ns::UUID streamID_;
    ExtensionStreamDirection direction_{};
    ExtensionStreamClockType clockType_{};
    ExtensionStreamSource* source_ = nullptr;
    std::shared_ptr<ExtensionHost> host_;
};
using ExtensionStreamRef = std::shared_ptr<ExtensionStream>;

class ExtensionDevice {
  public:
    // initWithLocalizedName:deviceID:legacyDeviceID:source:
    static std::shared_ptr<ExtensionDevice> create(std::string localizedName, ns::UUID deviceID,
                                                   std::optional<std::string> legacyDeviceID,
                                                   ExtensionDeviceSource* source);
    // Yes when the stream is now part of the device (a stream is added once; a device that was
    // already published takes no more streams).
    bool addStream(const ExtensionStreamRef& stream, ErrorLocation error);

    const std::string& localizedName() const { return localizedName_; }
    const ns::UUID& deviceID() const { return deviceID_; }
    const std::optional<std::string>& legacyDeviceID() const { return legacyDeviceID_; }
    ExtensionDeviceSource* source() const { return source_; }
    const std::vector<ExtensionStreamRef>& streams() const { return streams_; }

  private:
    ExtensionDevice() = default;
    std::string localizedName_;
    ns::UUID deviceID_;
    std::optional<std::string> legacyDeviceID_;
    ExtensionDeviceSource* source_ = nullptr;
    std::vector<ExtensionStreamRef> streams_;
    bool published_ = false;
    friend class ExtensionProvider;
};
using ExtensionDeviceRef = std::shared_ptr<ExtensionDevice>;

class ExtensionProvider {
  public:
    // initWithSource:clientQueue: the host calls the source, and the sources of its devices and
    // streams, on clientQueue.
    static std::shared_ptr<ExtensionProvider> create(ExtensionProviderSource* source,
                                                     dispatch::Queue clientQueue);
    bool addDevice(const ExtensionDeviceRef& device, ErrorLocation error);

    // Hands the provider to the host: registers its devices and streams with the platform daemon so
    // that other processes see them. Without a daemon the provider stays unpublished (the process
    // keeps running; the daemon's service supervisor is what starts extensions).
    static void startServiceWithProvider(const std::shared_ptr<ExtensionProvider>& provider);

    ExtensionProviderSource* source() const { return source_; }
    const dispatch::Queue& clientQueue() const { return clientQueue_; }
    const std::vector<ExtensionDeviceRef>& devices() const { return devices_; }
    // Attaches a host to the provider and every stream of its devices (tests attach a double).
    void attachHost(std::shared_ptr<ExtensionHost> host);

  private:
    ExtensionProvider() = default;
    ExtensionProviderSource* source_ = nullptr;
    dispatch::Queue clientQueue_;
    std::vector<ExtensionDeviceRef> devices_;
    std::shared_ptr<ExtensionHost> host_;
};
using ExtensionProviderRef = std::shared_ptr<ExtensionProvider>;

// What a stream's operations reach: the daemon connection in a published extension, or a test
// double. Calls come from the extension's client queue.
class ExtensionHost {
  public:
    virtual ~ExtensionHost() = default;
    virtual void sendSampleBuffer(ExtensionStream& stream, const cm::SampleBuffer& sampleBuffer,
                                  ExtensionStreamDiscontinuityFlags discontinuity,
                                  std::uint64_t hostTimeInNanoseconds) = 0;
    virtual void consumeSampleBufferFromClient(ExtensionStream& stream,
                                               const ExtensionClientRef& client,
                                               ExtensionStream::ConsumeCompletion completion) = 0;
    virtual void notifyScheduledOutputChanged(ExtensionStream& stream,
                                              const ExtensionScheduledOutput& output) = 0;
};

}  // namespace cmio
