// fuzz_protocol: the daemon's decoding of peer messages and the camera host's handling of whatever
// decodes. The input is a sequence of messages from three peers; one of them has registered a
// provider first, so that client requests reach real objects; peers with even numbers may not
// publish, and a uid once published stays its provider's. A message the host refuses closes its
// peer, as the daemon would, and a fresh peer takes its place.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "Inputs.h"
#include "Service.h"
#include "camera/CameraHost.h"
#include "hostos_ipc/Protocol.h"

namespace {

namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

class FakeContext final : public hostosd::DaemonContext {
  public:
    const std::string& runtimeDir() const override { return dir_; }
    std::optional<std::string> setting(std::string_view) const override { return std::nullopt; }
    void log(const std::string&) override {}
    const hostosd::Peer* peer(hostosd::PeerId id) const override {
        auto it = peers_.find(id);
        return it == peers_.end() || closing_.count(id) != 0 ? nullptr : &it->second;
    }
    bool send(hostosd::PeerId id, ipc::Message m, hostosd::Delivery) override {
        if (peer(id) == nullptr) return false;
        // What the daemon sends must itself decode.
        if (!proto::validate(m)) __builtin_trap();
        return true;
    }
    void disconnect(hostosd::PeerId id, const std::string&) override { closing_.insert(id); }
    void holdReading(hostosd::PeerId id, bool hold) override {
        if (hold) {
            held_.insert(id);
        } else {
            held_.erase(id);
        }
    }
    bool held(hostosd::PeerId id) const { return held_.count(id) != 0; }
    TimerId addTimer(std::chrono::nanoseconds, std::function<void()> fn) override {
        timers_.emplace(next_, std::move(fn));
        return next_++;
    }
    void cancelTimer(TimerId id) override { timers_.erase(id); }
    hostosd::PeerId handOver(ipc::UniqueFd, ipc::PeerIdentity) override { return 0; }
    bool takeDescriptor(hostosd::PeerId, bool& counted) override {
        counted = false;
        return true;
    }
    void giveBackDescriptor(uid_t) override {}
    WatchId watch(int, std::function<void()>) override { return 0; }
    void unwatch(WatchId) override {}

    hostosd::PeerId connect() {
        hostosd::PeerId id = nextPeer_++;
        // Every peer has code, so that what the host passes on to a provider carries descriptors.
        static const int executable = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        static const int process = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
        peers_[id] = hostosd::Peer{id, 4242, 1000, 1000, process, executable};
        return id;
    }
    // Closes what the host asked to close; true when `id` was among them.
    bool reap(hostosd::CameraHost& host) {
        bool any = !closing_.empty();
        for (hostosd::PeerId id : closing_) {
            peers_.erase(id);
            held_.erase(id);
            host.onPeerClosed(id);
        }
        closing_.clear();
        return any;
    }
    void fireTimers() {
        while (!timers_.empty()) {
            auto fn = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            fn();
        }
    }
    std::vector<hostosd::PeerId> connected() const {
        std::vector<hostosd::PeerId> ids;
        for (auto& [id, p] : peers_) ids.push_back(id);
        return ids;
    }

  private:
    std::string dir_ = "/nonexistent";
    std::map<hostosd::PeerId, hostosd::Peer> peers_;
    std::set<hostosd::PeerId> closing_;
    std::set<hostosd::PeerId> held_;
    std::map<TimerId, std::function<void()>> timers_;
    TimerId next_ = 1;
    hostosd::PeerId nextPeer_ = 1;
};

// Types the fuzzer picks by index, so that most inputs name a real message.
constexpr std::uint32_t kTypes[] = {
    proto::Hello::kType,
    proto::Ping::kType,
    proto::PropertyGet::kType,
    proto::PropertySet::kType,
    proto::QueueOpen::kType,
    proto::StreamStart::kType,
    proto::StreamStop::kType,
    proto::Enqueue::kType,
    proto::Dequeue::kType,
    proto::SurfaceReleased::kType,
    proto::RegisterProvider::kType,
    proto::SendSample::kType,
    proto::Consume::kType,
    proto::NotifyOutput::kType,
    proto::CallReply::kType,
    proto::TestQueueAltered::kType,
    proto::Status::kType,
    proto::Frame::kType,
    proto::SurfaceUnused::kType,
    proto::SurfaceFree::kType,
    proto::RingBind::kType,
    proto::RingRenew::kType,
    proto::RingDone::kType,
};

ipc::Message provider() {
    proto::RegisterProvider r;
    r.request = 1;
    proto::DeviceDesc d{"fuzz device", {1}, true, "fuzz.uid", {}, {{0x75696420, -1}}};
    d.streams.push_back({"out",
                         {2},
                         proto::StreamDirection::Source,
                         0,
                         {{0x42475241, 4, 2, {1, 30, 1, 0}, {1, 30, 1, 0}}},
                         {}});
    d.streams.push_back({"in",
                         {3},
                         proto::StreamDirection::Sink,
                         0,
                         {{0x42475241, 4, 2, {1, 30, 1, 0}, {1, 30, 1, 0}}},
                         {}});
    r.devices.push_back(d);
    return proto::encode(r);
}

}  // namespace

int fuzz::protocolInput(const std::uint8_t* data, std::size_t size) {
    FakeContext ctx;
    {
        hostosd::CameraHost host(ctx);
        host.enableTestHooks();  // the provider may describe faults, as the test build honours
        // Odd peers publish (the first registers the camera); even ones are refused as processes
        // that no system-extension service started.
        host.setPublisherCheck([](const hostosd::Peer& p) { return p.id % 2 == 1; });
        std::vector<hostosd::PeerId> peers = {ctx.connect(), ctx.connect(), ctx.connect()};
        ipc::Message reg = provider();
        host.onMessage(peers[0], reg);
        std::size_t at = 0;
        while (size - at >= 4) {
            const std::size_t who = data[at] % peers.size();
            const std::uint8_t pick = data[at + 1];
            const std::size_t len =
                std::min<std::size_t>(data[at + 2] | (data[at + 3] << 8), size - at - 4);
            at += 4;
            ipc::Message m;
            m.type = pick < std::size(kTypes) ? kTypes[pick] : 0x1000u + pick;
            m.payload.assign(data + at, data + at + len);
            at += len;
            (void)proto::validate(m);
            if (ctx.peer(peers[who]) == nullptr) continue;
            if (ctx.held(peers[who])) {
                // The daemon reads nothing more from a held peer; its calls end by answer or time.
                if ((pick & 0x80) != 0) ctx.fireTimers();
                continue;
            }
            if (!host.onMessage(peers[who], m)) ctx.disconnect(peers[who], "refused");
            if ((pick & 0x80) != 0) ctx.fireTimers();  // host calls that time out
            if (ctx.reap(host)) {
                for (auto& p : peers) {
                    if (ctx.peer(p) == nullptr) p = ctx.connect();
                }
            }
        }
        ctx.fireTimers();
        for (hostosd::PeerId p : ctx.connected()) ctx.disconnect(p, "end");
        ctx.reap(host);
    }
    return 0;
}
