// hostosd: the platform daemon. Serves the runtime directory's socket and carries the camera host
// and the system-extension service until SIGTERM or SIGINT.
//
// Linked twice: hostosd, and hostosd-test for the project's tests, which differs only in the rules
// of BuildRules.h.
#include <sys/resource.h>

#include <cstdlib>

#include "BuildRules.h"
#include "Daemon.h"
#include "camera/CameraHost.h"
#include "hostos_ipc/RuntimeDir.h"
#include "cli/CommandLine.h"
#include "sysext/SystemExtensionService.h"

int main(int argc, char** argv) {
    CLI::App app(
        "The platform daemon: serves the socket of its runtime folder (HOSTOS_RUNTIME_DIR, else\n"
        "$XDG_RUNTIME_DIR/hostos) and carries the camera host and the system-extension service\n"
        "until SIGTERM or SIGINT. It logs to standard error. Its settings are HOSTOS_*\n"
        "environment variables (docs/platform.md).",
        "hostosd");
    hostos::tools::useCommonStyle(app);
    if (const auto status = hostos::tools::parseCommandLine(app, argc, argv)) return *status;

    // Every connection holds descriptors; take what the system allows, or what
    // HOSTOS_MAX_DESCRIPTORS says (a lower bound for tests that run the daemon out of them).
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        if (const char* max = std::getenv("HOSTOS_MAX_DESCRIPTORS"); max != nullptr) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(max, &end, 10);
            if (end != max && *end == '\0' && n >= 32 && n < rl.rlim_max) rl.rlim_cur = n;
        }
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    hostosd::Daemon daemon(hostos::ipc::runtimeDirFromEnvironment());
    if (!daemon.open()) return 1;
    auto cameras = std::make_unique<hostosd::CameraHost>(daemon);
    // Both services live until the daemon ends; a deactivation asks whether the camera is streamed
    // and waits until it is not.
    hostosd::CameraInUse inUse = [host = cameras.get()](pid_t pid) {
        return host->providerInUse(pid);
    };
    hostosd::WhenCameraIdle whenIdle = [host = cameras.get()](pid_t pid,
                                                              std::function<void()> done) {
        host->whenProviderIdle(pid, std::move(done));
    };
    auto extensions = std::make_unique<hostosd::sysext::SystemExtensionService>(
        daemon, std::move(inUse), std::move(whenIdle));
    if (!extensions->ready()) return 1;
    // An extension whose camera connection the daemon had to drop is restarted by the service
    // that started it.
    cameras->setProviderLost([service = extensions.get()](pid_t pid) {
        service->restartExtensionOf(pid, "lost its camera's connection to the daemon");
    });
    hostosd::applyBuildRules(daemon, *cameras, *extensions);
    daemon.addService(std::move(cameras));
    daemon.addService(std::move(extensions));
    return daemon.run();
}
