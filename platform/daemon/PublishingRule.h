// Who may publish cameras on this daemon: the one rule main() applies once the services are made.
#pragma once

namespace hostosd {

class Daemon;
class CameraHost;
namespace sysext {
class SystemExtensionService;
}

// hostosd (PublishingRule.cpp): only the extensions that the system-extension service started and
// keeps running publish cameras. hostosd-test links the test build's rule instead
// (testing/TestPublishingRule.cpp), so that nothing test-only is compiled into hostosd. Called
// once on the loop thread before the daemon serves.
void applyPublishingRule(Daemon& daemon, CameraHost& cameras,
                         sysext::SystemExtensionService& extensions);

}  // namespace hostosd
