// hostosd-test's publishing rule: HOSTOS_TEST_ANY_PUBLISHER (default 1) lets any peer publish
// cameras, as the test doubles that run without the system-extension service need; 0 applies
// hostosd's own rule, for the tests of that rule.
#include "daemon/Daemon.h"
#include "daemon/PublishingRule.h"
#include "daemon/camera/CameraHost.h"
#include "daemon/sysext/SystemExtensionService.h"

namespace hostosd {

void applyPublishingRule(Daemon& daemon, CameraHost& cameras,
                         sysext::SystemExtensionService& extensions) {
    if (daemon.setting("HOSTOS_TEST_ANY_PUBLISHER").value_or("1") != "0") {
        daemon.log("test daemon: any peer may publish cameras (HOSTOS_TEST_ANY_PUBLISHER)");
        return;
    }
    cameras.setPublisherCheck(
        [service = &extensions](const Peer& peer) { return service->startedExtension(peer); });
}

}  // namespace hostosd
