// The plain object model of the camera-extension host: providers, devices, streams, their property
// states, formats and scheduled outputs. Stream operations forward to the attached host.
#include <utility>

#include "hostos/cmio_extension.h"

namespace cmio {

// ---- Property states -------------------------------------------------------------------------

namespace {

// Builds the objects an extension describes its camera with, and passes what its streams produce
// or ask for on to a host. The dictionary factories turn loose key-value entries into typed
// optional fields, so a missing entry stays empty. Devices collect streams and a provider collects
// devices, refusing duplicates, until ExtensionProvider::attachHost hands one shared host to the
// provider and the streams of its devices and closes the lists to additions. Until then a stream
// has no host, and what it is given to send goes nowhere.
std::optional<std::string> stringEntry(const cf::Dictionary& d, std::string_view key) {
    return d.string(key);
}

// Takes the number from whichever type the dictionary holds. A missing key and a value of another
// type, such as a string, both give nullopt, so a caller cannot tell them apart.
std::optional<ns::Number> numberEntry(const cf::Dictionary& d, std::string_view key) {
    const cf::Value* v = d.find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(v)) return ns::Number::numberWithInteger(*i);
    if (const auto* r = std::get_if<double>(v)) return ns::Number::numberWithDouble(*r);
    // A boolean counts as a number too: true reads as 1 and false as 0.
    if (const auto* b = std::get_if<bool>(v)) return ns::Number::numberWithInteger(*b ? 1 : 0);
    return std::nullopt;
}

}  // namespace

std::shared_ptr<ExtensionProviderProperties>
ExtensionProviderProperties::providerPropertiesWithDictionary(const cf::Dictionary& dictionary) {
    // The setters take the optional as it comes, so a dictionary without a name still gives an
    // object, with the name empty.
    auto p = std::make_shared<ExtensionProviderProperties>();
    p->setName(stringEntry(dictionary, CMIOExtensionPropertyProviderName));
    p->setManufacturer(stringEntry(dictionary, CMIOExtensionPropertyProviderManufacturer));
    return p;
}

std::shared_ptr<ExtensionDeviceProperties>
ExtensionDeviceProperties::devicePropertiesWithDictionary(const cf::Dictionary& dictionary) {
    auto p = std::make_shared<ExtensionDeviceProperties>();
    p->setModel(stringEntry(dictionary, CMIOExtensionPropertyDeviceModel));
    p->setTransportType(numberEntry(dictionary, CMIOExtensionPropertyDeviceTransportType));
    return p;
}

std::shared_ptr<ExtensionStreamProperties>
ExtensionStreamProperties::streamPropertiesWithDictionary(const cf::Dictionary& dictionary) {
    auto p = std::make_shared<ExtensionStreamProperties>();
    p->setActiveFormatIndex(numberEntry(dictionary, CMIOExtensionPropertyStreamActiveFormatIndex));
    // The duration stays a dictionary here. It becomes a cm::Time when the host answers a property
    // read, and that is where an invalid time is left out.
    if (auto d = dictionary.dictionary(CMIOExtensionPropertyStreamFrameDuration)) {
        p->setFrameDuration(*d);
    }
    p->setSinkBufferQueueSize(
        numberEntry(dictionary, CMIOExtensionPropertyStreamSinkBufferQueueSize));
    p->setSinkBuffersRequiredForStartup(
        numberEntry(dictionary, CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup));
    return p;
}

// ---- Formats and scheduled outputs -------------------------------------------------------------

std::shared_ptr<ExtensionStreamFormat> ExtensionStreamFormat::streamFormatWithFormatDescription(
    cm::FormatDescription formatDescription, cm::Time maxFrameDuration, cm::Time minFrameDuration,
    std::optional<std::vector<cf::Dictionary>> validFrameDurations) {
    // The longest duration comes before the shortest in the parameter list. Both are cm::Time, so
    // a call with the two swapped would still compile.
    auto f = std::make_shared<ExtensionStreamFormat>();
    f->formatDescription_ = std::move(formatDescription);
    f->maxFrameDuration_ = maxFrameDuration;
    f->minFrameDuration_ = minFrameDuration;
    f->validFrameDurations_ = std::move(validFrameDurations);
    return f;
}

std::shared_ptr<ExtensionScheduledOutput>
ExtensionScheduledOutput::scheduledOutputWithSequenceNumber(std::uint64_t sequenceNumber,
                                                            std::uint64_t hostTimeInNanoseconds) {
    auto o = std::make_shared<ExtensionScheduledOutput>();
    o->sequenceNumber_ = sequenceNumber;
    o->hostTimeInNanoseconds_ = hostTimeInNanoseconds;
    return o;
}

// ---- Streams ---------------------------------------------------------------------------------

std::shared_ptr<ExtensionStream> ExtensionStream::create(std::string localizedName,
                                                         ns::UUID streamID,
                                                         ExtensionStreamDirection direction,
                                                         ExtensionStreamClockType clockType,
                                                         ExtensionStreamSource* source) {
    std::shared_ptr<ExtensionStream> s(new ExtensionStream());
    s->localizedName_ = std::move(localizedName);
    s->streamID_ = streamID;
    s->direction_ = direction;
    s->clockType_ = clockType;
    // The source comes as a plain pointer and host calls reach it later through the stream, so it
    // has to stay valid while the stream is in use. Null is allowed: the host then registers the
    // stream without formats and answers reads and starts with a bad-stream error.
    s->source_ = source;
    return s;
}

void ExtensionStream::sendSampleBuffer(const cm::SampleBuffer& sampleBuffer,
                                       ExtensionStreamDiscontinuityFlags discontinuity,
                                       std::uint64_t hostTimeInNanoseconds) {
    // Without a host the frame is dropped and the caller is not told.
    if (host_) host_->sendSampleBuffer(*this, sampleBuffer, discontinuity, hostTimeInNanoseconds);
}

void ExtensionStream::consumeSampleBufferFromClient(const ExtensionClientRef& client,
                                                    ConsumeCompletion completionHandler) {
    // Without a host the request can never be answered; it is dropped, as the host would drop a
    // request whose stream was never published.
    if (host_) host_->consumeSampleBufferFromClient(*this, client, std::move(completionHandler));
}

void ExtensionStream::notifyScheduledOutputChanged(
    const std::shared_ptr<ExtensionScheduledOutput>& scheduledOutput) {
    // The output is passed on by reference, so an empty pointer has to be stopped here.
    if (host_ && scheduledOutput) host_->notifyScheduledOutputChanged(*this, *scheduledOutput);
}

void ExtensionStream::attachHost(std::shared_ptr<ExtensionHost> host) {
    // The stream shares ownership of the host, while the host refers to its streams weakly, so the
    // two do not keep each other alive. A null host detaches the stream again.
    host_ = std::move(host);
}

// ---- Devices ---------------------------------------------------------------------------------

std::shared_ptr<ExtensionDevice> ExtensionDevice::create(std::string localizedName,
                                                         ns::UUID deviceID,
                                                         std::optional<std::string> legacyDeviceID,
                                                         ExtensionDeviceSource* source) {
    std::shared_ptr<ExtensionDevice> d(new ExtensionDevice());
    d->localizedName_ = std::move(localizedName);
    d->deviceID_ = deviceID;
    d->legacyDeviceID_ = std::move(legacyDeviceID);
    d->source_ = source;
    return d;
}

// Refuses with -1 for a null stream or a device already published, and with -2 for a stream
// already in this device. Adding the same stream twice gives true, then false with -2. A refusal
// leaves the list as it was, and the caller may pass a null error if the code does not matter.
bool ExtensionDevice::addStream(const ExtensionStreamRef& stream, ErrorLocation error) {
    auto refuse = [&](std::int64_t code) {
        if (error != nullptr) *error = ns::Error{code, "CMIOExtensionErrorDomain"};
        return false;
    };
    // The daemon numbers streams once, in its answer to the registration; a stream added after
    // that would have no number for the host to send under.
    if (!stream || published_) return refuse(-1);
    for (const auto& s : streams_) {
        // Two different objects with one ID count as duplicates as well, since the ID is what the
        // registration carries.
        if (s == stream || s->streamID() == stream->streamID()) return refuse(-2);
    }
    streams_.push_back(stream);
    return true;
}

// ---- Providers -------------------------------------------------------------------------------

std::shared_ptr<ExtensionProvider> ExtensionProvider::create(ExtensionProviderSource* source,
                                                             dispatch::Queue clientQueue) {
    std::shared_ptr<ExtensionProvider> p(new ExtensionProvider());
    p->source_ = source;
    p->clientQueue_ = std::move(clientQueue);
    return p;
}

bool ExtensionProvider::addDevice(const ExtensionDeviceRef& device, ErrorLocation error) {
    auto refuse = [&](std::int64_t code) {
        if (error != nullptr) *error = ns::Error{code, "CMIOExtensionErrorDomain"};
        return false;
    };
    // An attached host is the provider's mark of being published, as published_ is for a device.
    if (!device || host_) return refuse(-1);
    for (const auto& d : devices_) {
        if (d == device || d->deviceID() == device->deviceID()) return refuse(-2);
    }
    devices_.push_back(device);
    return true;
}

// Spreads the host to the provider's devices and streams. The service calls it after the daemon
// has accepted the registration, so a stream that reaches the host already has its number there.
void ExtensionProvider::attachHost(std::shared_ptr<ExtensionHost> host) {
    host_ = host;
    for (const auto& d : devices_) {
        // Attaching a null host clears the mark, and the device takes new streams again.
        d->published_ = host_ != nullptr;
        for (const auto& s : d->streams_) s->attachHost(host_);
    }
}

}  // namespace cmio
