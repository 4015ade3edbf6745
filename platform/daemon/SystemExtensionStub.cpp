// Built only while platform/daemon/sysext/ has no sources: the daemon runs without the
// system-extension service.
#include "sysext/SystemExtensionService.h"

namespace hostosd {

std::unique_ptr<Service> makeSystemExtensionService(DaemonContext&) {
    return nullptr;
}

std::unique_ptr<Service> makeSystemExtensionService(DaemonContext&, CameraInUse, WhenCameraIdle) {
    return nullptr;
}

}  // namespace hostosd
