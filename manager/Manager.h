// The delegate of extmanager's activation or deactivation request.
#pragma once

#include "hostos/cf.h"
#include "hostos/sysext.h"

namespace orvane {

// The line written each time the service needs the user's approval.
const cf::Dictionary& approvalObject();
// The line written when the containing application fails validation.
const cf::Dictionary& refusalObject();

// Answers the system-extension service and reports the request's outcome as JSON lines. It has no
// state. Every call arrives on the main queue (the request's queue); didFinishWithResult and
// didFailWithError end the process from there with exit status 0 or 1.
class Manager final : public sysext::RequestDelegate {
  public:
    // An installed copy is always replaced by the one in the bundle, whatever the versions.
    sysext::ReplacementAction actionForReplacingExtension(
        sysext::Request& request, const sysext::ExtensionProperties& existing,
        const sysext::ExtensionProperties& ext) override;
    // Writes the approval line; the request keeps waiting for the user.
    void requestNeedsUserApproval(sysext::Request& request) override;
    // "completed" for OSSystemExtensionRequestCompleted, "reboot-required" otherwise; exits 0.
    void didFinishWithResult(sysext::Request& request, sysext::RequestResult result) override;
    // "failed" with the error's code and domain as they came; exits 1.
    void didFailWithError(sysext::Request& request, const ns::Error& error) override;
};

}  // namespace orvane
