// hostosd's publishing rule: only the extensions its system-extension service started publish.
#include "PublishingRule.h"

#include "Daemon.h"
#include "camera/CameraHost.h"
#include "sysext/SystemExtensionService.h"

namespace hostosd {

void applyPublishingRule(Daemon&, CameraHost& cameras, sysext::SystemExtensionService& extensions) {
    cameras.setPublisherCheck(
        [service = &extensions](const Peer& peer) { return service->startedExtension(peer); });
}

}  // namespace hostosd
