// The camera host's test hooks: faults registered with a provider, and a spurious queue change.
// Part of hostos_test_hooks, which only tests and the platform's test programs link.
#include "hostos/testing/HostFaults.h"

#include "DaemonConnection.h"
#include "ExtensionService.h"

namespace cmio::detail {

namespace {

// One table for the process, built on first use and keyed by the object's address, so devices and
// streams share it without their types being known.
struct Faults {
    std::mutex mutex;
    std::map<const void*, std::vector<proto::Fault>> byObject;  // guarded by mutex
    static Faults& instance() {
        static Faults f;
        return f;
    }
};

std::vector<proto::Fault> faultsFor(const void* object);

// Installs the lookup with each fault, so a program that asks for none leaves the source unset.
// Repeated selectors are kept in the order added; once the list holds kMaxFaults, further ones are
// dropped silently.
void add(const void* object, std::uint32_t selector, cmio::OSStatus status) {
    setFaultSource(&faultsFor);
    Faults& f = Faults::instance();
    std::lock_guard lock(f.mutex);
    auto& list = f.byObject[object];
    if (list.size() < proto::kMaxFaults) list.push_back(proto::Fault{selector, status});
}

// Returns a copy made under the lock, so the caller can walk it while another thread adds faults.
std::vector<proto::Fault> faultsFor(const void* object) {
    Faults& f = Faults::instance();
    std::lock_guard lock(f.mutex);
    auto it = f.byObject.find(object);
    return it == f.byObject.end() ? std::vector<proto::Fault>{} : it->second;
}

}  // namespace

}  // namespace cmio::detail

namespace hostos::testing {

void failOnDevice(const cmio::ExtensionDeviceRef& device, std::uint32_t selector,
                  cmio::OSStatus status) {
    if (device) cmio::detail::add(device.get(), selector, status);
}

void failOnStream(const cmio::ExtensionStreamRef& stream, std::uint32_t selector,
                  cmio::OSStatus status) {
    if (stream) cmio::detail::add(stream.get(), selector, status);
}

// Works only for a stream whose host is the daemon-backed one and which has a daemon id; otherwise
// nothing is sent. True means the connection's post() returned true, not that the daemon acted on
// the message.
bool signalQueueAltered(const cmio::ExtensionStreamRef& stream,
                        const cmio::ExtensionClientRef& client) {
    if (!stream || !client) return false;
    auto* host = dynamic_cast<cmio::detail::DaemonExtensionHost*>(stream->host().get());
    if (host == nullptr) return false;
    const std::uint32_t id = host->streamID(*stream);
    if (id == 0) return false;
    return host->post(cmio::detail::proto::encode(
        cmio::detail::proto::TestQueueAltered{id, client->clientID().bytes()}));
}

std::uint64_t receivedSurfaceCount() {
    return cmio::detail::DaemonConnection::receivedSurfaceCount();
}

}  // namespace hostos::testing
