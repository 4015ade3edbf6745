// What the test build of the daemon (hostosd-test) adds to the camera host: the property-read
// faults a test extension describes on its objects, and a queue change it signals to one of its
// clients (TestQueueAltered). The daemon users run has none: the faults its extensions describe
// are ignored and the test-only message is refused.
//
// Loop thread only, like the camera host that owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Service.h"
#include "hostos_ipc/Protocol.h"

namespace hostosd {

class TestHooks {
  public:
    // Selectors of faults that are no property: what a queue open or an enqueue does.
    static constexpr std::uint32_t kFaultBufferQueue = 1;    // opening the queue fails
    static constexpr std::uint32_t kFaultEnqueue = 2;        // an enqueue fails
    static constexpr std::uint32_t kFaultNoBufferQueue = 3;  // the open succeeds without a queue

    virtual ~TestHooks() = default;
    // The status an operation on an object with these faults fails with; none when it proceeds.
    virtual std::optional<std::int32_t> fault(const std::vector<hostos::ipc::proto::Fault>& faults,
                                              std::uint32_t selector) const = 0;
    // TestQueueAltered from a provider: false when the provider may not send it.
    virtual bool queueAltered(PeerId from, const hostos::ipc::proto::TestQueueAltered& m) = 0;
};

// The status `selector` fails with on an object with these faults: none without hooks.
inline std::optional<std::int32_t> faultOf(const TestHooks* hooks,
                                           const std::vector<hostos::ipc::proto::Fault>& faults,
                                           std::uint32_t selector) {
    return hooks != nullptr ? hooks->fault(faults, selector) : std::nullopt;
}

}  // namespace hostosd
