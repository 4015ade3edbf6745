// The provider source: builds and publishes the camera, answers provider properties and handles
// client departures.
#include "extension/CameraProvider.h"

#include <new>
#include <optional>

#include "extension/CameraDevice.h"
#include "extension/CameraStream.h"

namespace orvane {

// Builds the platform provider and the camera, publishes the camera's platform device through that
// provider, and then answers the host on the main queue. No client is remembered here: a departing
// client is compared with the writer that the sink stream itself records, and a match stops that
// stream.
std::shared_ptr<CameraProvider> CameraProvider::init() {
    return initWith(cmio::ExtensionProvider::create, CameraDevice::init);
}

std::shared_ptr<CameraProvider> CameraProvider::initWith(const ProviderFactory& makeProvider,
                                                         const DeviceFactory& makeDevice) {
    std::shared_ptr<CameraProvider> self(new (std::nothrow) CameraProvider());
    if (!self) return nullptr;

    // The platform provider gets a raw pointer, so this call adds no reference to the source; the
    // caller of init has to keep the result alive.
    self->provider_ = makeProvider(self.get(), dispatch::getMainQueue());
    self->camera_ = makeDevice();
    // Must come before the test below, which calls through camera_.
    if (!self->camera_) return nullptr;

    // A missing platform provider or platform device counts as a refusal; the platform's error
    // object is dropped unread. Returning none releases the device, then the platform provider.
    std::optional<ns::Error> error;
    if (!self->provider_ || !self->camera_->device() ||
        !self->provider_->addDevice(self->camera_->device(), &error)) {
        return nullptr;
    }
    return self;
}

CameraProvider::~CameraProvider() {
    // Reverse declaration order would release these two in the same sequence.
    camera_.reset();
    provider_.reset();
}

bool CameraProvider::connectClient(const cmio::ExtensionClientRef&, cmio::ErrorLocation) {
    mainThread_.assertOnMainThread();
    return true;
}

void CameraProvider::disconnectClient(const cmio::ExtensionClientRef& client) {
    mainThread_.assertOnMainThread();
    if (!client || !camera_) return;
    const std::shared_ptr<CameraStream> sinkStream = camera_->input();
    if (!sinkStream) return;
    // This local reference keeps the writer alive while the stop below resets the stream's own.
    const cmio::ExtensionClientRef writer = sinkStream->writer();
    // Compared by clientID, so another object standing for the same client still matches.
    if (writer && writer->clientID().isEqual(client->clientID())) {
        sinkStream->stopStreamAndReturnError(nullptr);
    }
}

cmio::PropertySet CameraProvider::availableProperties() {
    mainThread_.assertOnMainThread();
    return {cmio::CMIOExtensionPropertyProviderManufacturer};
}

std::shared_ptr<cmio::ExtensionProviderProperties> CameraProvider::providerPropertiesForProperties(
    const cmio::PropertySet&, cmio::ErrorLocation) {
    mainThread_.assertOnMainThread();
    auto properties = cmio::ExtensionProviderProperties::providerPropertiesWithDictionary({});
    properties->setManufacturer("Orvane");
    return properties;
}

bool CameraProvider::setProviderProperties(const cmio::ExtensionProviderProperties&,
                                           cmio::ErrorLocation) {
    mainThread_.assertOnMainThread();
    return true;
}

}  // namespace orvane
