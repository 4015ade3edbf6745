// System extensions: requests to activate (install) or deactivate (remove) an extension that lies
// in the requesting application's bundle. The platform daemon's system-extension service carries
// them out and answers through the request's delegate on the queue given with the request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hostos/dispatch.h"
#include "hostos/ns.h"

namespace sysext {

enum class ReplacementAction : std::int64_t { Cancel = 0, Replace = 1 };
inline constexpr ReplacementAction OSSystemExtensionReplacementActionCancel =
    ReplacementAction::Cancel;
inline constexpr ReplacementAction OSSystemExtensionReplacementActionReplace =
    ReplacementAction::Replace;

enum class RequestResult : std::int64_t { Completed = 0, WillCompleteAfterReboot = 1 };
inline constexpr RequestResult OSSystemExtensionRequestCompleted = RequestResult::Completed;
inline constexpr RequestResult OSSystemExtensionRequestWillCompleteAfterReboot =
    RequestResult::WillCompleteAfterReboot;

// Error domain and codes of the service (docs/platform.md lists when each arises).
inline constexpr std::string_view OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";
enum : std::int64_t {
    OSSystemExtensionErrorUnknown = 1,
    OSSystemExtensionErrorMissingEntitlement = 2,
    OSSystemExtensionErrorUnsupportedParentBundleLocation = 3,
    OSSystemExtensionErrorExtensionNotFound = 4,
    OSSystemExtensionErrorExtensionMissingIdentifier = 5,
    OSSystemExtensionErrorDuplicateExtensionIdentifer = 6,
    OSSystemExtensionErrorUnknownExtensionCategory = 7,
    OSSystemExtensionErrorCodeSignatureInvalid = 8,
    OSSystemExtensionErrorValidationFailed = 9,
    OSSystemExtensionErrorForbiddenBySystemPolicy = 10,
    OSSystemExtensionErrorRequestCanceled = 11,
    OSSystemExtensionErrorRequestSuperseded = 12,
    OSSystemExtensionErrorAuthorizationRequired = 13,
};

// What the service knows of an extension bundle.
struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string bundleShortVersion;
    std::string path;
};

class Request;

// The request delegate; every call arrives on the request's queue.
class RequestDelegate {
  public:
    virtual ~RequestDelegate() = default;
    virtual ReplacementAction actionForReplacingExtension(Request& request,
                                                          const ExtensionProperties& existing,
                                                          const ExtensionProperties& ext) = 0;
    virtual void requestNeedsUserApproval(Request& request) = 0;
    virtual void didFinishWithResult(Request& request, RequestResult result) = 0;
    virtual void didFailWithError(Request& request, const ns::Error& error) = 0;
};

class Request : public std::enable_shared_from_this<Request> {
  public:
    enum class Kind { Activation, Deactivation };
    static std::shared_ptr<Request> activationRequestForExtension(std::string identifier,
                                                                  dispatch::Queue queue);
    static std::shared_ptr<Request> deactivationRequestForExtension(std::string identifier,
                                                                    dispatch::Queue queue);
    // The delegate is not owned; the caller keeps it alive while the request can call it.
    void setDelegate(RequestDelegate* delegate) { delegate_ = delegate; }
    RequestDelegate* delegate() const { return delegate_; }
    const std::string& identifier() const { return identifier_; }
    Kind kind() const { return kind_; }
    const dispatch::Queue& queue() const { return queue_; }

  private:
    Request(Kind kind, std::string identifier, dispatch::Queue queue)
        : kind_(kind), identifier_(std::move(identifier)), queue_(std::move(queue)) {}
    Kind kind_;
    std::string identifier_;
    dispatch::Queue queue_;
    RequestDelegate* delegate_ = nullptr;
};

class Manager {
  public:
    static Manager& sharedManager();
    // Sends the request to the service. Every outcome, including a daemon that cannot be reached,
    // arrives through the delegate on the request's queue.
    void submitRequest(const std::shared_ptr<Request>& request);
};

}  // namespace sysext
