// hostosd-test's rules: the test extension's camera hooks (the faults it describes on its objects,
// the queue changes it signals), and HOSTOS_TEST_ANY_PUBLISHER (default 1), which lets any peer
// publish cameras, as the test doubles that run without the system-extension service need; 0
// applies hostosd's own publishing rule, for the tests of that rule.
#include "daemon/BuildRules.h"
#include "daemon/Daemon.h"
#include "daemon/camera/CameraHost.h"
#include "daemon/sysext/SystemExtensionService.h"

namespace hostosd {

void applyBuildRules(Daemon& daemon, CameraHost& cameras,
                     sysext::SystemExtensionService& extensions) {
    cameras.enableTestHooks();
    if (daemon.setting("HOSTOS_TEST_ANY_PUBLISHER").value_or("1") != "0") {
        daemon.log("test daemon: any peer may publish cameras (HOSTOS_TEST_ANY_PUBLISHER)");
        return;
    }
    cameras.setPublisherCheck(
        [service = &extensions](const Peer& peer) { return service->startedExtension(peer); });
}

}  // namespace hostosd
