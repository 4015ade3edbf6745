// What differs between hostosd and the daemon of the project's tests: the one set of rules main()
// applies once the services are made.
#pragma once

namespace hostosd {

class Daemon;
class CameraHost;
namespace sysext {
class SystemExtensionService;
}

// hostosd (BuildRules.cpp): only the extensions that the system-extension service started and
// keeps running publish cameras. hostosd-test links the test build's rules instead
// (testing/TestBuildRules.cpp: the test extension's camera hooks, and any publisher unless a test
// asks for hostosd's rule), so that nothing test-only is compiled into hostosd. Called once on the
// loop thread before the daemon serves.
void applyBuildRules(Daemon& daemon, CameraHost& cameras,
                     sysext::SystemExtensionService& extensions);

}  // namespace hostosd
