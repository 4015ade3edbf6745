// vcamext: the camera-extension service. Builds the provider source, hands its platform provider
// to the host and serves the main queue for the rest of the process's life.
#include <hostos/cf.h>
#include <hostos/cmio_extension.h>

#include "extension/CameraProvider.h"

int main(int, char**) {
    // A failure before the hand-over ends the process with status 1 and no message.
    std::shared_ptr<orvane::CameraProvider> source;
    try {
        source = orvane::CameraProvider::init();
    } catch (...) {
        return 1;
    }
    if (!source) return 1;

    cmio::ExtensionProvider::startServiceWithProvider(source->provider());
    cf::runLoopRun();

    source.reset();
    return 0;
}
