// The provider source: the top-level object the camera-extension host talks to. It creates the
// platform provider, builds and publishes the one camera device, and stops the sink stream when its
// writer's client departs.
#pragma once

#include <hostos/cmio_extension.h>
#include <hostos/dispatch.h>

#include <functional>
#include <memory>

#include "extension/MainThreadChecker.h"

namespace orvane {

class CameraDevice;

// Thread: the host calls every operation on the provider's client queue, the main queue; debug
// builds assert main-thread entry. No record of clients is kept.
//
// Ownership: main holds the provider source for the life of the process; it owns the platform
// provider and the device, and the platform provider refers back to it without owning it.
// Destruction releases the device, then the platform provider.
class CameraProvider : public cmio::ExtensionProviderSource {
  public:
    // Creates the platform provider (client queue: the main queue), builds the device and adds it.
    // None when the device cannot be built or the platform provider refuses it; the partly built
    // provider source is released and nothing is reported. Main thread.
    static std::shared_ptr<CameraProvider> init();
    ~CameraProvider() override;
    CameraProvider(const CameraProvider&) = delete;
    CameraProvider& operator=(const CameraProvider&) = delete;

    // ---- Provider source (the host, main queue) ----
    // Always yes; nothing is recorded. Writers are vetted when they start the sink stream.
    bool connectClient(const cmio::ExtensionClientRef& client, cmio::ErrorLocation error) override;
    // When the client is the sink stream's writer (same clientID), stops the sink stream: it
    // forgets its writer and the output shows black from the next tick. Any other client changes
    // nothing.
    void disconnectClient(const cmio::ExtensionClientRef& client) override;
    cmio::PropertySet availableProperties() override;
    // Manufacturer "Orvane", whatever keys are asked for. Never fails.
    std::shared_ptr<cmio::ExtensionProviderProperties> providerPropertiesForProperties(
        const cmio::PropertySet& properties, cmio::ErrorLocation error) override;
    // Stores nothing; always yes.
    bool setProviderProperties(const cmio::ExtensionProviderProperties& providerProperties,
                               cmio::ErrorLocation error) override;

    // ---- Fields fixed once init returns, readable from any thread; each read hands the caller
    // its own reference ----
    std::shared_ptr<cmio::ExtensionProvider> provider() const { return provider_; }
    std::shared_ptr<CameraDevice> camera() const { return camera_; }

  private:
    friend struct CameraProviderTesting;  // tests replace the two factories below; nothing else

    using ProviderFactory = std::function<std::shared_ptr<cmio::ExtensionProvider>(
        cmio::ExtensionProviderSource*, dispatch::Queue)>;
    using DeviceFactory = std::function<std::shared_ptr<CameraDevice>()>;

    CameraProvider() = default;
    // init with the platform provider's and the device's factories, which tests replace.
    static std::shared_ptr<CameraProvider> initWith(const ProviderFactory& makeProvider,
                                                    const DeviceFactory& makeDevice);

    std::shared_ptr<cmio::ExtensionProvider> provider_;
    std::shared_ptr<CameraDevice> camera_;

    MainThreadChecker mainThread_;
};

}  // namespace orvane
