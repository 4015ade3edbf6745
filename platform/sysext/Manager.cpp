// OSSystemExtensionManager: carries each request to the daemon on a connection and a thread of its
// own, and hands every answer to the request's delegate on the request's queue.
#include <memory>
#include <thread>

#include "ServiceConnection.h"
#include "hostos/sysext.h"

namespace sysext {

namespace {

using namespace hostos::sysext_wire;
using hostos::sysext_client::ServiceConnection;

// What a request reports when the daemon cannot be reached, or the connection to it ends before
// the request does.
constexpr std::int64_t kUnreachableCode = OSSystemExtensionErrorUnknown;

void deliverFailure(const std::shared_ptr<Request>& request, ns::Error error) {
    dispatch::async(request->queue(), [request, error = std::move(error)] {
        if (RequestDelegate* delegate = request->delegate())
            delegate->didFailWithError(*request, error);
    });
}

// Runs on the request's own thread until the service's last message has been handed on.
void carry(const std::shared_ptr<Request>& request) {
    const auto unreachable = [&] {
        deliverFailure(request,
                       ns::Error{kUnreachableCode, std::string(OSSystemExtensionErrorDomain)});
    };
    // Shared with the tasks that answer the replacement question from the queue.
    auto connection = std::make_shared<ServiceConnection>(ServiceConnection::open());
    if (!connection->isValid() ||
        !connection->send(Submit{request->kind(), request->identifier()})) {
        return unreachable();
    }
    for (;;) {
        auto body = connection->receive();
        if (!body) return unreachable();
        if (auto* question = std::get_if<ReplaceQuestion>(&*body)) {
            dispatch::async(request->queue(), [request, connection, q = std::move(*question)] {
                RequestDelegate* delegate = request->delegate();
                // Without a delegate nobody agreed to replace anything.
                const ReplacementAction action =
                    delegate != nullptr
                        ? delegate->actionForReplacingExtension(*request, q.existing, q.ext)
                        : ReplacementAction::Cancel;
                // A lost connection shows on the reader's side.
                connection->send(ReplaceAnswer{action});
            });
        } else if (std::holds_alternative<NeedsApproval>(*body)) {
            dispatch::async(request->queue(), [request] {
                if (RequestDelegate* delegate = request->delegate())
                    delegate->requestNeedsUserApproval(*request);
            });
        } else if (auto* finished = std::get_if<Finished>(&*body)) {
            dispatch::async(request->queue(), [request, result = finished->result] {
                if (RequestDelegate* delegate = request->delegate())
                    delegate->didFinishWithResult(*request, result);
            });
            return;
        } else if (auto* failed = std::get_if<Failed>(&*body)) {
            return deliverFailure(request, ns::Error{failed->code, std::move(failed->domain)});
        } else {
            // A message that belongs to no request: the service is not speaking this protocol.
            return unreachable();
        }
    }
}

}  // namespace

Manager& Manager::sharedManager() {
    static Manager manager;
    return manager;
}

void Manager::submitRequest(const std::shared_ptr<Request>& request) {
    // The thread holds the request until its last delegate call has been queued; the queued tasks
    // hold it until they have run.
    std::thread([request] { carry(request); }).detach();
}

}  // namespace sysext
