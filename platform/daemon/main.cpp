// hostosd: the platform daemon. Serves the runtime directory's socket and carries the camera host
// and the system-extension service until SIGTERM or SIGINT.
//
// Built twice from the same sources: hostosd, and hostosd-test for the project's tests, which alone
// reads HOSTOS_TEST_ANY_PUBLISHER (default 1): any peer then publishes cameras, as the test doubles
// that run without the system-extension service need. hostosd lets only the extensions that its
// system-extension service started publish.
#include <sys/resource.h>

#include "Daemon.h"
#include "camera/CameraHost.h"
#include "sysext/SystemExtensionService.h"

int main() {
    // Every connection holds a descriptor; take what the system allows.
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    hostosd::Daemon daemon(hostosd::runtimeDirFromEnvironment());
    if (!daemon.open()) return 1;
    auto cameras = std::make_unique<hostosd::CameraHost>(daemon);
    // Both services live until the daemon ends; a deactivation asks whether the camera is read.
    hostosd::CameraInUse inUse = [host = cameras.get()](pid_t pid) {
        return host->providerInUse(pid);
    };
    auto extensions =
        std::make_unique<hostosd::sysext::SystemExtensionService>(daemon, std::move(inUse));
    if (!extensions->ready()) return 1;
#ifdef HOSTOSD_TEST_DAEMON
    const bool anyPublisher = daemon.setting("HOSTOS_TEST_ANY_PUBLISHER").value_or("1") != "0";
#else
    const bool anyPublisher = false;
#endif
    if (anyPublisher) {
        daemon.log("test daemon: any peer may publish cameras (HOSTOS_TEST_ANY_PUBLISHER)");
    } else {
        cameras->setPublisherCheck([service = extensions.get()](const hostosd::Peer& peer) {
            return service->startedExtension(peer);
        });
    }
    daemon.addService(std::move(cameras));
    daemon.addService(std::move(extensions));
    return daemon.run();
}
