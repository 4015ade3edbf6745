// The daemon's system-extension service: message types 0x2000-0x2FFF. Placeholder until the
// service is written; the daemon calls the factory once at start-up.
#pragma once

#include <memory>

#include "../Service.h"

namespace hostosd {

// The service, or null when this build has none.
std::unique_ptr<Service> makeSystemExtensionService(DaemonContext& context);

}  // namespace hostosd
