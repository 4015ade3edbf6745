// extmanager: asks the system-extension service to activate or deactivate the camera extension
// that lies in this application's bundle, or reports what it sees of the bundle.
//
//   extmanager activate | deactivate | inspect
//
// Exit status: 0 success, 1 failure after a "failed" line, 64 a wrong command line (no output).
#include <memory>
#include <string>
#include <string_view>

#include "common/Identifiers.h"
#include "hostos/cf.h"
#include "hostos/dispatch.h"
#include "hostos/ns.h"
#include "hostos/sysext.h"
#include "manager/Emit.h"
#include "manager/Manager.h"

namespace {

constexpr int kUsage = 64;

// The main bundle's short version, when it is a string; "" otherwise.
std::string versionOf(const ns::Bundle& bundle) {
    const auto value = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
    if (!value) return {};
    if (const auto* text = std::get_if<std::string>(&*value)) return *text;
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return kUsage;
    const std::string_view command = argv[1];
    if (command != "activate" && command != "deactivate" && command != "inspect") return kUsage;

    const ns::Bundle& bundle = ns::Bundle::mainBundle();
    const std::string extensionPath = ns::stringByAppendingPathComponent(
        bundle.bundlePath(), "Contents/Library/SystemExtensions/" +
                                 std::string(orvane::kExtensionIdentifier) + ".systemextension");
    const ns::FileManager& files = ns::FileManager::defaultManager();

    if (command == "inspect") {
        // Reports what validation would look at, without validating.
        cf::Dictionary report;
        report.entries.emplace("containingApp", bundle.bundleIdentifier().value_or(""));
        report.entries.emplace("version", versionOf(bundle));
        report.entries.emplace("applicationBundle",
                               ns::pathExtension(bundle.bundlePath()) == "app");
        report.entries.emplace("extensionEmbedded", files.fileExistsAtPath(extensionPath));
        orvane::emit(report);
        return 0;
    }

    // The containing application, in this order; the first failing test refuses the request.
    const bool valid = bundle.bundleIdentifier() == orvane::ContainingAppIdentifier &&
                       ns::pathExtension(bundle.bundlePath()) == "app" &&
                       files.fileExistsAtPath(extensionPath);
    if (!valid) {
        orvane::emit(orvane::refusalObject());
        return 1;
    }

    // main keeps both alive until the run loop returns, so no delegate call finds them gone.
    auto manager = std::make_unique<orvane::Manager>();
    const std::string identifier(orvane::kExtensionIdentifier);
    auto request = command == "activate" ? sysext::Request::activationRequestForExtension(
                                               identifier, dispatch::getMainQueue())
                                         : sysext::Request::deactivationRequestForExtension(
                                               identifier, dispatch::getMainQueue());
    request->setDelegate(manager.get());
    sysext::Manager::sharedManager().submitRequest(request);

    // The delegate ends the process; should the run loop return, end quietly.
    cf::runLoopRun();
    request.reset();
    manager.reset();
    return 0;
}
