// OSSystemExtensionRequest: activation and deactivation requests for an extension identifier.
#include "hostos/sysext.h"

namespace sysext {

// The identifier is taken as given: the decoder in Wire.cpp gives none for a Submit whose
// identifier is not well formed.
std::shared_ptr<Request> Request::activationRequestForExtension(std::string identifier,
                                                                dispatch::Queue queue) {
    return std::shared_ptr<Request>(
        new Request(Kind::Activation, std::move(identifier), std::move(queue)));
}

std::shared_ptr<Request> Request::deactivationRequestForExtension(std::string identifier,
                                                                  dispatch::Queue queue) {
    // Differs from activation only in the Kind, which encodePayload turns into "deactivate" on the
    // wire.
    return std::shared_ptr<Request>(
        new Request(Kind::Deactivation, std::move(identifier), std::move(queue)));
}

}  // namespace sysext
