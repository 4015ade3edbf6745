// Hands a provider to the host. Placeholder until the daemon connection exists: the provider stays
// unpublished.
#include "hostos/cmio_extension.h"

namespace cmio {

void ExtensionProvider::startServiceWithProvider(const std::shared_ptr<ExtensionProvider>&) {}

}  // namespace cmio
