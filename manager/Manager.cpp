// extmanager's request delegate: the service's answers become JSON lines and the exit status.
#include "manager/Manager.h"

#include <cstdlib>

#include "manager/Emit.h"

namespace orvane {

namespace {

// Builds the one-entry object that every outcome line starts from. The error and refusal paths add
// further entries to their own copy before it is emitted.
cf::Dictionary stateObject(std::string state) {
    cf::Dictionary object;
    object.entries.emplace("state", std::move(state));
    return object;
}

}  // namespace

const cf::Dictionary& approvalObject() {
    static const cf::Dictionary object = stateObject("approval-required");
    return object;
}

const cf::Dictionary& refusalObject() {
    // Built once, on the first call, and kept until the process ends, so the returned reference
    // stays valid. It holds state "failed" and reason "invalid-containing-app".
    static const cf::Dictionary object = [] {
        cf::Dictionary refusal = stateObject("failed");
        refusal.entries.emplace("reason", std::string("invalid-containing-app"));
        return refusal;
    }();
    return object;
}

sysext::ReplacementAction Manager::actionForReplacingExtension(
    sysext::Request& /*request*/, const sysext::ExtensionProperties& /*existing*/,
    const sysext::ExtensionProperties& /*ext*/) {
    return sysext::OSSystemExtensionReplacementActionReplace;
}

void Manager::requestNeedsUserApproval(sysext::Request& /*request*/) {
    emit(approvalObject());
}

void Manager::didFinishWithResult(sysext::Request& /*request*/, sysext::RequestResult result) {
    emit(stateObject(result == sysext::OSSystemExtensionRequestCompleted ? "completed"
                                                                         : "reboot-required"));
    // emit has already flushed the line. exit does not return, so the run loop in main is never
    // resumed.
    std::exit(0);
}

void Manager::didFailWithError(sysext::Request& /*request*/, const ns::Error& error) {
    cf::Dictionary failure = stateObject("failed");
    // Code and domain join the state entry in one object, so the reader gets a failure as a single
    // line.
    failure.entries.emplace("code", error.code);
    failure.entries.emplace("domain", error.domain);
    emit(failure);
    std::exit(1);
}

}  // namespace orvane
