// A system-extension client for tests: submits one request and prints every delegate call as a
// JSON line, answering the replacement question as told.
//
//   manager_sysext_probe activate|deactivate IDENTIFIER [--cancel]
//
// Lines: {"call":"replace","existing":VERSION,"ext":VERSION}, {"call":"approval"},
// {"call":"finished","result":N}, {"call":"failed","code":N,"domain":S}. Exit 0 after finished,
// 1 after failed, 64 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "hostos/cf.h"
#include "hostos/dispatch.h"
#include "hostos/sysext.h"

namespace {

void print(const nlohmann::json& line) {
    // One JSON object on each line, so that a test can compare whole lines as text or parse them
    // one by one.
    std::printf("%s\n", line.dump().c_str());
    // Standard output into a pipe is fully buffered, so without the flush the approval line would
    // stay inside the probe while it waits, and a test waiting for that line would time out.
    std::fflush(stdout);
}

// The two closing calls end the process with std::exit, so nothing has to stop the run loop in
// main, and the exit status tells success from failure.
class Probe final : public sysext::RequestDelegate {
  public:
    explicit Probe(bool cancel) : cancel_(cancel) {}
    sysext::ReplacementAction actionForReplacingExtension(
        sysext::Request&, const sysext::ExtensionProperties& existing,
        const sysext::ExtensionProperties& ext) override {
        print({{"call", "replace"},
               {"existing", existing.bundleShortVersion},
               {"ext", ext.bundleShortVersion}});
        return cancel_ ? sysext::ReplacementAction::Cancel : sysext::ReplacementAction::Replace;
    }
    void requestNeedsUserApproval(sysext::Request&) override { print({{"call", "approval"}}); }
    void didFinishWithResult(sysext::Request&, sysext::RequestResult result) override {
        print({{"call", "finished"}, {"result", static_cast<std::int64_t>(result)}});
        std::exit(0);
    }
    void didFailWithError(sysext::Request&, const ns::Error& error) override {
        print({{"call", "failed"}, {"code", error.code}, {"domain", error.domain}});
        std::exit(1);
    }

  private:
    bool cancel_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return 64;
    const std::string kind = argv[1];
    if (kind != "activate" && kind != "deactivate") return 64;
    // A fourth argument has to be exactly this flag, so that below argc alone can tell the probe
    // to cancel.
    if (argc == 4 && std::strcmp(argv[3], "--cancel") != 0) return 64;
    Probe probe(argc == 4);
    auto request =
        kind == "activate"
            ? sysext::Request::activationRequestForExtension(argv[2], dispatch::getMainQueue())
            : sysext::Request::deactivationRequestForExtension(argv[2], dispatch::getMainQueue());
    // Set before the request is submitted, so that no delegate call can come too early. The probe
    // is a local of main, but std::exit does not unwind the stack, so it is still there during the
    // calls.
    request->setDelegate(&probe);
    sysext::Manager::sharedManager().submitRequest(request);
    cf::runLoopRun();
    return 0;
}
