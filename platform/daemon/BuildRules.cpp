// hostosd's rules: only the extensions its system-extension service started publish cameras.
#include "BuildRules.h"

#include "Daemon.h"
#include "camera/CameraHost.h"
#include "sysext/SystemExtensionService.h"

namespace hostosd {

void applyBuildRules(Daemon&, CameraHost& cameras, sysext::SystemExtensionService& extensions) {
    cameras.setPublisherCheck(
        [service = &extensions](const Peer& peer) { return service->startedExtension(peer); });
}

}  // namespace hostosd
