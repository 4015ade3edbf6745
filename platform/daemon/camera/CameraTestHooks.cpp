// The camera host's test hooks, linked into the test build of the daemon only: faults that a test
// extension describes on its objects, and a queue change it signals to one of its clients.
#include "CameraHost.h"
#include "TestHooks.h"

namespace hostosd {

namespace proto = hostos::ipc::proto;

namespace {

class CameraTestHooks final : public TestHooks {
  public:
    CameraTestHooks(DaemonContext& context, ObjectTable& objects, PeerTable& peers,
                    HostCalls& calls)
        : ctx_(context), objects_(objects), peers_(peers), calls_(calls) {}

    std::optional<std::int32_t> fault(const std::vector<proto::Fault>& faults,
                                      std::uint32_t selector) const override {
        for (const auto& f : faults) {
            if (f.selector == selector) return f.status;
        }
        return std::nullopt;
    }

    bool queueAltered(PeerId from, const proto::TestQueueAltered& m) override {
        const ObjectTable::Stream* s = objects_.stream(m.stream);
        if (s == nullptr || s->provider != from) return false;
        const PeerId client = peers_.byClientID(m.client);
        // Only a client of this provider can be named.
        if (client != 0 && calls_.isProvider(from) && calls_.isClientOf(from, client)) {
            ctx_.log(peers_.who(from) + " signalled a queue change of " +
                     objects_.streamName(s->id) + " to " + peers_.who(client) + " (test hook)");
            ctx_.send(client, proto::encode(proto::QueueAltered{s->id}), Delivery::Reliable);
        }
        return true;
    }

  private:
    DaemonContext& ctx_;
    ObjectTable& objects_;
    PeerTable& peers_;
    HostCalls& calls_;
};

}  // namespace

void CameraHost::enableTestHooks() {
    testHooks_ = std::make_unique<CameraTestHooks>(ctx_, objects_, peers_, calls_);
    sinkQueues_.setTestHooks(testHooks_.get());
    properties_.setTestHooks(testHooks_.get());
}

}  // namespace hostosd
