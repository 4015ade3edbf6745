// The camera host's parts in one process, over a daemon context whose timers run on a virtual
// clock that the test moves: the property table (what each selector answers, from the daemon's
// own records or the provider's answer), host calls (deadlines, late answers, a client's share)
// and the source fan-out's bookkeeping of frames a reader holds. What crosses processes is
// tested against a private daemon in the other host tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "FrameTableReader.h"
#include "camera/HostCalls.h"
#include "camera/ObjectTable.h"
#include "camera/PeerTable.h"
#include "camera/Properties.h"
#include "camera/SourceFanOut.h"
#include "camera/SurfaceRegistry.h"
#include "hostos/cmio.h"
#include "hostos_internal/frame_table.h"
#include "hostos_internal/surface_memory.h"

namespace {

namespace proto = hostos::ipc::proto;
using namespace std::chrono_literals;
using hostosd::PeerId;

// A daemon context with a virtual clock: timers fire only when the test advances it.
class FakeContext final : public hostosd::DaemonContext {
  public:
    struct Sent {
        PeerId to;
        hostos::ipc::Message message;
        hostosd::Delivery delivery;
    };

    void connect(PeerId id) { peers_[id] = hostosd::Peer{id, pid_t(1000 + id), 1000, 1000}; }
    // Moves the clock and runs the timers that fell due, in deadline order.
    void advance(std::chrono::nanoseconds by) {
        now_ += by;
        for (;;) {
            auto due = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                if (it->second.first <= now_ &&
                    (due == timers_.end() || it->second.first < due->second.first)) {
                    due = it;
                }
            }
            if (due == timers_.end()) return;
            auto fn = std::move(due->second.second);
            timers_.erase(due);
            fn();
        }
    }

    const std::string& runtimeDir() const override { return dir_; }
    std::optional<std::string> setting(std::string_view) const override { return std::nullopt; }
    void log(const std::string&) override {}
    const hostosd::Peer* peer(PeerId id) const override {
        auto it = peers_.find(id);
        return it == peers_.end() ? nullptr : &it->second;
    }
    bool send(PeerId id, hostos::ipc::Message m, hostosd::Delivery d) override {
        if (peers_.count(id) == 0) return false;
        if (d == hostosd::Delivery::Droppable && backedUp.count(id) != 0) return false;
        sent.push_back({id, std::move(m), d});
        return true;
    }
    void disconnect(PeerId, const std::string&) override {}
    void holdReading(PeerId id, bool hold) override { held[id] = hold; }
    TimerId addTimer(std::chrono::nanoseconds delay, std::function<void()> fn) override {
        timers_[++nextTimer_] = {now_ + delay, std::move(fn)};
        return nextTimer_;
    }
    void cancelTimer(TimerId id) override { timers_.erase(id); }
    PeerId handOver(hostos::ipc::UniqueFd, hostos::ipc::PeerIdentity) override { return 0; }
    bool takeDescriptor(PeerId, bool& counted) override {
        counted = false;
        return true;
    }
    void giveBackDescriptor(uid_t) override {}
    WatchId watch(int, std::function<void()>) override { return 0; }
    void unwatch(WatchId) override {}

    // The messages of type T sent to `to`, in order, taken out of `sent`.
    template <class T>
    std::vector<T> take(PeerId to) {
        std::vector<T> out;
        for (auto it = sent.begin(); it != sent.end();) {
            if (it->to == to && it->message.type == T::kType) {
                out.push_back(*proto::decode<T>(it->message));
                it = sent.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    std::vector<Sent> sent;
    std::map<PeerId, bool> held;
    std::set<PeerId> backedUp;

  private:
    std::string dir_ = "/nonexistent";
    std::map<PeerId, hostosd::Peer> peers_;
    std::map<TimerId, std::pair<std::chrono::nanoseconds, std::function<void()>>> timers_;
    std::chrono::nanoseconds now_{0};
    TimerId nextTimer_ = 0;
};

constexpr PeerId kClient = 1, kProvider = 2;
constexpr auto kTimeout = 100ms;

struct Parts {
    FakeContext ctx;
    hostosd::PeerTable peers{ctx};
    hostosd::ObjectTable objects;
    hostosd::HostCalls calls{ctx, peers, kTimeout, 2};
    hostosd::ObjectID device = 0, sink = 0, source = 0;

    Parts() {
        ctx.connect(kClient);
        ctx.connect(kProvider);
        proto::DeviceDesc d{"cam", {1}, true, "legacy-uid", {}, {}};
        proto::StreamDesc in{"in", {2}, proto::StreamDirection::Sink, 0, {}, {}};
        proto::StreamDesc out{"out", {3}, proto::StreamDirection::Source, 0, {}, {}};
        out.formats.push_back({0x42475241, 64, 48, {1, 30, 1, 0}, {1, 15, 1, 0}});
        d.streams = {in, out};
        std::vector<hostosd::ObjectID> ids;
        std::string summary;
        calls.addProvider(kProvider);
        objects.publish(kProvider, {d}, &ids, &summary);
        device = ids.at(0), sink = ids.at(1), source = ids.at(2);
    }
    // Answers the provider's calls in the order they went out: each connection with yes, and
    // with readsToo each property read with this status and these values.
    void answerCalls(bool readsToo, std::int32_t status = 0, const proto::Props& props = {}) {
        for (bool answered = true; answered;) {
            answered = false;
            for (auto it = ctx.sent.begin(); it != ctx.sent.end(); ++it) {
                if (it->to != kProvider) continue;
                std::optional<proto::CallReply> reply;
                if (auto c = proto::decode<proto::ClientConnect>(it->message)) {
                    reply = proto::CallReply{c->call, 0, {}};
                } else if (auto r = proto::decode<proto::PropertiesRead>(it->message)) {
                    if (readsToo) reply = proto::CallReply{r->call, status, props};
                }
                if (!reply) continue;
                ctx.sent.erase(it);
                calls.answered(kProvider, *reply);
                answered = true;
                break;
            }
        }
    }
};

std::string bytes(const proto::PropertyValue& v) {
    return v.data;
}
template <class T>
std::string bytesOf(const T& v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(CameraHostProperties, EachSelectorAnswersFromItsOneReader) {
    proto::Props props;
    props.present = proto::Props::kManufacturer | proto::Props::kModel;
    props.manufacturer = "Maker";
    props.model = "M1";
    const cm::Time fromFormat{1, 15, 1, 0};
    const cm::Time fromExtension{1, 60, 1, 0};
    proto::Props duration;
    duration.present = proto::Props::kFrameDuration;
    duration.frameDuration = {1, 60, 1, 0};

    struct Case {
        const char* what;
        int object;  // 0 the system object, 1 the device, 2 the sink, 3 the source, 9 unknown
        std::uint32_t selector;
        std::uint32_t scope;
        std::optional<std::int32_t> answer;  // the provider's status; none: it never answers
        proto::Props props;
        std::int32_t status;
        std::string value;
    };
    const Case cases[] = {
        {"unknown system property",
         0,
         cmio::fourCC("nope"),
         0,
         0,
         {},
         cmio::kCMIOHardwareUnknownPropertyError,
         ""},
        {"unknown object",
         9,
         cmio::kCMIOObjectPropertyName,
         0,
         0,
         {},
         cmio::kCMIOHardwareBadObjectError,
         ""},
        {"device uid is the legacy id",
         1,
         cmio::kCMIODevicePropertyDeviceUID,
         0,
         0,
         {},
         0,
         "legacy-uid"},
        {"manufacturer from the provider", 1, cmio::kCMIOObjectPropertyManufacturer, 0, 0, props, 0,
         "Maker"},
        {"model the provider does not give",
         1,
         cmio::kCMIODevicePropertyModelUID,
         0,
         0,
         {},
         cmio::kCMIOHardwareUnknownPropertyError,
         ""},
        {"the provider's failure is passed on", 1, cmio::kCMIODevicePropertyModelUID, 0, -7, props,
         -7, ""},
        {"no answer in time",
         1,
         cmio::kCMIOObjectPropertyManufacturer,
         0,
         std::nullopt,
         {},
         cmio::kCMIOHardwareNotRunningError,
         ""},
        {"output streams are the sinks",
         1,
         cmio::kCMIODevicePropertyStreams,
         cmio::kCMIODevicePropertyScopeOutput,
         0,
         {},
         0,
         "sink"},
        {"input streams are the sources",
         1,
         cmio::kCMIODevicePropertyStreams,
         cmio::kCMIODevicePropertyScopeInput,
         0,
         {},
         0,
         "source"},
        {"a client writes the sink",
         2,
         cmio::kCMIOStreamPropertyDirection,
         0,
         0,
         {},
         0,
         bytesOf(std::uint32_t(0))},
        {"a client reads the source",
         3,
         cmio::kCMIOStreamPropertyDirection,
         0,
         0,
         {},
         0,
         bytesOf(std::uint32_t(1))},
        {"frame duration from the provider", 3, cmio::kCMIOStreamPropertyFrameDuration, 0, 0,
         duration, 0, bytesOf(fromExtension)},
        {"frame duration the provider lacks: the format's",
         3,
         cmio::kCMIOStreamPropertyFrameDuration,
         0,
         0,
         {},
         0,
         bytesOf(fromFormat)},
        {"frame duration the provider fails: the format's", 3,
         cmio::kCMIOStreamPropertyFrameDuration, 0, -7, duration, 0, bytesOf(fromFormat)},
        {"frame duration without a format",
         2,
         cmio::kCMIOStreamPropertyFrameDuration,
         0,
         0,
         {},
         cmio::kCMIOHardwareUnknownPropertyError,
         ""},
        {"frame duration without an answer", 3, cmio::kCMIOStreamPropertyFrameDuration, 0,
         std::nullopt, duration, cmio::kCMIOHardwareNotRunningError, ""},
    };
    for (const Case& c : cases) {
        Parts parts;
        hostosd::Properties properties(parts.ctx, parts.objects, parts.calls);
        const hostosd::ObjectID ids[] = {cmio::kObjectSystemObject, parts.device, parts.sink,
                                         parts.source};
        const hostosd::ObjectID object = c.object < 4 ? ids[c.object] : 999;
        ASSERT_TRUE(
            properties.get(kClient, proto::PropertyGet{42, object, c.selector, c.scope, 0}));
        parts.answerCalls(c.answer.has_value(), c.answer.value_or(0), c.props);
        if (!c.answer) parts.ctx.advance(kTimeout);
        auto values = parts.ctx.take<proto::PropertyValue>(kClient);
        ASSERT_EQ(values.size(), 1u) << c.what;
        EXPECT_EQ(values[0].request, 42u) << c.what;
        EXPECT_EQ(values[0].status, c.status) << c.what;
        std::string expected = c.value;
        if (expected == "sink") expected = bytesOf(parts.sink);
        if (expected == "source") expected = bytesOf(parts.source);
        EXPECT_EQ(bytes(values[0]), expected) << c.what;
    }
}

TEST(CameraHostCalls, DeadlineLateAnswerAndAClientsShare) {
    Parts parts;
    std::vector<std::string> events;
    auto build = [](std::uint32_t call) {
        return proto::encode(proto::StopForClient{call, 1, {}});
    };
    parts.calls.call(
        kProvider, kClient, build,
        [&](const proto::CallReply* r) { events.push_back(r ? "answered" : "timed out"); },
        [&](const proto::CallReply* r) { events.push_back(r ? "late" : "late null"); });
    parts.calls.call(kProvider, kClient, build, [&](const proto::CallReply* r) {
        events.push_back(r ? "second answered" : "second timed out");
    });
    // Two calls under way is the client's share here: the daemon stops reading it.
    EXPECT_TRUE(parts.ctx.held[kClient]);

    parts.ctx.advance(kTimeout - 1ns);
    EXPECT_TRUE(events.empty()) << "a call gave up before its deadline";
    parts.calls.answered(kProvider, proto::CallReply{2, 0, {}});
    EXPECT_FALSE(parts.ctx.held[kClient]) << "an ended call gives the client its share back";
    parts.ctx.advance(1ns);
    parts.calls.answered(kProvider, proto::CallReply{1, 0, {}});
    parts.calls.answered(kProvider, proto::CallReply{1, 0, {}});  // a duplicate finds nothing
    EXPECT_EQ(events, (std::vector<std::string>{"second answered", "timed out", "late"}));

    // A provider that goes answers what is under way with null, once.
    events.clear();
    parts.calls.call(kProvider, 0, build,
                     [&](const proto::CallReply* r) { events.push_back(r ? "answered" : "gone"); });
    parts.calls.providerGone(kProvider);
    parts.ctx.advance(kTimeout);
    EXPECT_EQ(events, (std::vector<std::string>{"gone"}));
}

// A sealed surface of the sample's size, as a writer sends it with its first use.
hostos::ipc::Message frameMessage(std::uint32_t stream, std::uint64_t surface, bool withFd) {
    proto::SendSample s{stream, 0, 0, {}};
    s.sample.surface = surface;
    s.sample.hasFd = withFd;
    s.sample.width = 4;
    s.sample.height = 2;
    s.sample.bytesPerRow = 16;
    s.sample.pixelFormat = 0x42475241;
    hostos::ipc::Message m = proto::encode(s);
    if (withFd) {
        const int fd = ::memfd_create("surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_EQ(::ftruncate(fd, 32), 0);
        EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, hostos::kSurfaceSeals), 0);
        m.fds.emplace_back(fd);
    }
    return m;
}

TEST(CameraHostFanOut, AReaderHoldingItsShareOrBackedUpMissesFrames) {
    Parts parts;
    constexpr PeerId kSecond = 3;
    parts.ctx.connect(kSecond);
    hostosd::SurfaceRegistry surfaces([&](PeerId to, hostos::ipc::Message m) {
        parts.ctx.send(to, std::move(m), hostosd::Delivery::Reliable);
    });
    hostosd::SourceFanOut fanOut(parts.ctx, parts.objects, surfaces);
    parts.objects.stream(parts.source)->started = {kClient, kSecond};
    parts.ctx.backedUp.insert(kSecond);

    const std::uint32_t frames = hostosd::SourceFanOut::kFramesInFlightPerReader + 3;
    for (std::uint32_t i = 0; i < frames; ++i) {
        hostos::ipc::Message m = frameMessage(parts.source, 1, i == 0);
        auto s = *proto::decode<proto::SendSample>(m);
        ASSERT_TRUE(fanOut.send(kProvider, s, m)) << "frame " << i;
    }
    auto delivered = parts.ctx.take<proto::Frame>(kClient);
    ASSERT_EQ(delivered.size(), hostosd::SourceFanOut::kFramesInFlightPerReader);
    EXPECT_TRUE(delivered.front().sample.hasFd) << "the first delivery brings the descriptor";
    EXPECT_FALSE(delivered.back().sample.hasFd) << "later ones name the surface only";
    EXPECT_EQ(fanOut.framesDropped(kClient), 3u);
    EXPECT_EQ(fanOut.framesDropped(kSecond), frames) << "a backed-up reader gets nothing";

    // Uses given back make room again.
    ASSERT_TRUE(surfaces.unused(kClient, delivered.front().sample.surface, 2));
    hostos::ipc::Message m = frameMessage(parts.source, 1, false);
    auto s = *proto::decode<proto::SendSample>(m);
    ASSERT_TRUE(fanOut.send(kProvider, s, m));
    EXPECT_EQ(parts.ctx.take<proto::Frame>(kClient).size(), 1u);

    // Only the stream's own provider may send on a source.
    m = frameMessage(parts.source, 1, false);
    s = *proto::decode<proto::SendSample>(m);
    EXPECT_FALSE(fanOut.send(kClient, s, m));
    surfaces.quiet();
}

// ---- Frame tables
// -------------------------------------------------------------------------------- A source stream
// read through its frame table: the real reader of the library on one side, the daemon's tables on
// the other, the surfaces' account between them; and readers that break the rules of their page.

namespace frames = hostos::frames;

struct TableParts : Parts {
    hostosd::SurfaceRegistry surfaces{[this](PeerId to, hostos::ipc::Message m) {
        ctx.send(to, std::move(m), hostosd::Delivery::Reliable);
    }};
    hostosd::SourceFanOut fanOut{ctx, objects, surfaces};
    std::uint64_t framesSent = 0;

    ~TableParts() { surfaces.quiet(); }

    // The reader starts the stream: the FrameTableOpen the daemon sent it, with its descriptors.
    std::optional<hostos::ipc::Message> opened(PeerId reader) {
        objects.stream(source)->started.insert(reader);
        fanOut.readerStarted(reader, source);
        for (auto it = ctx.sent.begin(); it != ctx.sent.end(); ++it) {
            if (it->to != reader || it->message.type != proto::FrameTableOpen::kType) continue;
            hostos::ipc::Message m = std::move(it->message);
            ctx.sent.erase(it);
            return m;
        }
        return std::nullopt;
    }
    // The reader's table as the library opens it.
    std::unique_ptr<cmio::detail::FrameTableReader> start(PeerId reader) {
        auto m = opened(reader);
        if (!m) return nullptr;
        return cmio::detail::FrameTableReader::open(*proto::decode<proto::FrameTableOpen>(*m), *m);
    }
    // The provider's next frame, on its surface `surface` (the first one brings the descriptor).
    void send(std::uint64_t surface = 1) {
        hostos::ipc::Message m = frameMessage(source, surface, framesSent == 0);
        auto s = *proto::decode<proto::SendSample>(m);
        s.hostTime = ++framesSent;
        ASSERT_TRUE(fanOut.send(kProvider, s, m));
    }
    std::size_t freed() { return ctx.take<proto::SurfaceFree>(kProvider).size(); }
};

// What a reader's queue does with the frames it reads: keeps them, by host time, until dropped.
struct Held {
    std::vector<std::uint64_t> hostTimes;
    std::vector<std::function<void()>> releases;
    cmio::detail::FrameTableReader::Deliver deliver() {
        return [this](const frames::FrameRecord& f, std::function<void()> release) {
            hostTimes.push_back(f.hostTime);
            releases.push_back(std::move(release));
        };
    }
    void releaseAll() {
        for (auto& r : releases) r();
        releases.clear();
    }
};

TEST(CameraHostFrameTables, EveryFrameInOrderAndTheSurfaceFreeOnlyOnceNobodyHoldsIt) {
    TableParts parts;
    auto reader = parts.start(kClient);
    ASSERT_TRUE(reader) << "the table did not open in the reader";
    parts.send();
    parts.send();
    parts.send();
    EXPECT_EQ(parts.ctx.take<proto::Frame>(kClient).size(), 0u) << "no message per frame";
    auto surfaces = parts.ctx.take<proto::FrameSurface>(kClient);
    ASSERT_EQ(surfaces.size(), 1u) << "the descriptor goes once";
    EXPECT_TRUE(surfaces[0].sample.hasFd);

    Held held;
    reader->read(held.deliver());
    EXPECT_EQ(held.hostTimes, (std::vector<std::uint64_t>{1, 2, 3}));
    parts.ctx.advance(hostosd::FrameTables::kSettleDelay);
    EXPECT_EQ(parts.freed(), 0u) << "free while the reader holds its frames";

    // One release leaves the surface used by the other two; all three free it.
    held.releases[0]();
    parts.ctx.advance(hostosd::FrameTables::kSettleDelay);
    EXPECT_EQ(parts.freed(), 0u);
    held.releases[1]();
    held.releases[2]();
    held.releases.clear();
    EXPECT_EQ(parts.freed(), 0u) << "told before the daemon looked";
    parts.ctx.advance(hostosd::FrameTables::kSettleDelay);
    EXPECT_EQ(parts.freed(), 1u);
    EXPECT_EQ(parts.surfaces.usesBy(kClient), 0u);

    // Stopped: the reader hears so, and what it held no longer counts.
    parts.send();
    reader->read(held.deliver());
    parts.fanOut.readerStopped(kClient, parts.source);
    EXPECT_EQ(parts.ctx.take<proto::FrameTableClosed>(kClient).size(), 1u);
    EXPECT_EQ(parts.surfaces.usesBy(kClient), 0u);
    EXPECT_EQ(parts.freed(), 1u);
}

TEST(CameraHostFrameTables, AReaderBehindTheRingSkipsWhatWentAndHoldsNothingOfIt) {
    TableParts parts;
    auto slow = parts.start(kClient);
    ASSERT_TRUE(slow);
    for (std::uint32_t i = 0; i < frames::kEntries + 5; ++i) parts.send();
    EXPECT_LE(parts.surfaces.usesBy(kClient), frames::kEntries)
        << "frames whose entries went are no uses";
    Held held;
    slow->read(held.deliver());
    ASSERT_FALSE(held.hostTimes.empty());
    EXPECT_EQ(held.hostTimes.front(), 6u) << "the oldest frame still in the ring first";
    EXPECT_EQ(held.hostTimes.back(), frames::kEntries + 5);
    EXPECT_TRUE(std::is_sorted(held.hostTimes.begin(), held.hostTimes.end()));
    held.releaseAll();
    parts.fanOut.tables().settleAll();
    EXPECT_EQ(parts.surfaces.usesBy(kClient), 0u);
}

// Readers that break the rules of their page: each costs only itself.
struct RogueReader {
    const char* name;
    // What it does to its own page after each frame the daemon publishes.
    void (*act)(frames::ReleasePage& page, std::uint64_t published, std::uint32_t round);
};
void PrintTo(const RogueReader& r, std::ostream* os) {
    *os << r.name;
}

const RogueReader kRogues[] = {
    {"NeverReleases",
     [](frames::ReleasePage& page, std::uint64_t published, std::uint32_t) {
         // Claims every frame while it has a slot (as a reader does), never gives one back.
         for (auto& slot : page.held) {
             if (slot.load() == 0) {
                 slot.store(published);
                 break;
             }
         }
         page.seen.store(published);
     }},
    {"ClaimsFramesAheadOfTheDaemon",
     [](frames::ReleasePage& page, std::uint64_t published, std::uint32_t) {
         for (std::uint32_t i = 0; i < frames::kHeldPerReader; ++i)
             page.held[i].store(published + 1 + i);
     }},
    {"ScribblesOnEveryWord",
     [](frames::ReleasePage& page, std::uint64_t published, std::uint32_t round) {
         std::uint64_t x = 0x9e3779b97f4a7c15ull * (round + 1);
         page.seen.store(x ^ published);
         for (auto& slot : page.held) {
             x ^= x << 13, x ^= x >> 7, x ^= x << 17;
             slot.store(x % 3 == 0 ? published - x % 8 : x);
         }
     }},
    {"ClaimsAfterReleasingAndRunsSeenBackwards",
     [](frames::ReleasePage& page, std::uint64_t published, std::uint32_t round) {
         page.held[round % frames::kHeldPerReader].store(published - round % 4);
         page.seen.store(round % 2 == 0 ? ~0ull : 0);
     }},
};

class CameraHostRogueReaders : public testing::TestWithParam<RogueReader> {};

TEST_P(CameraHostRogueReaders, CostOnlyThemselves) {
    TableParts parts;
    constexpr PeerId kRogue = 3;
    parts.ctx.connect(kRogue);
    auto honest = parts.start(kClient);
    ASSERT_TRUE(honest);
    parts.objects.stream(parts.source)->started.insert(kRogue);
    parts.fanOut.readerStarted(kRogue, parts.source);
    // The rogue's page, mapped as the rogue maps it, from the descriptor the daemon sent it.
    auto open = parts.opened(kRogue);
    ASSERT_TRUE(open && open->fds.size() == 3);
    hostos::UniqueMapping pageMapping =
        hostos::UniqueMapping::map(open->fds[1].get(), frames::kMappedSize, PROT_READ | PROT_WRITE);
    ASSERT_TRUE(pageMapping);
    auto& page = *static_cast<frames::ReleasePage*>(pageMapping.address());
    // Nor can it write the table.
    EXPECT_FALSE(hostos::UniqueMapping::map(open->fds[0].get(), frames::kMappedSize,
                                            PROT_READ | PROT_WRITE));

    Held held;
    constexpr std::uint32_t kFrames = 5 * frames::kEntries;
    std::uint32_t peak = 0;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        parts.send();
        GetParam().act(page, parts.framesSent, i);
        honest->read(held.deliver());
        held.releaseAll();
        peak = std::max(peak, parts.surfaces.usesBy(kRogue));
        if (i % 7 == 0) parts.ctx.advance(hostosd::FrameTables::kSettleDelay);
    }
    EXPECT_EQ(held.hostTimes.size(), kFrames) << "the honest reader missed frames";
    EXPECT_LE(peak, frames::kHeldPerReader) << "the rogue pinned past its share";
    parts.ctx.advance(hostosd::FrameTables::kSettleDelay);
    EXPECT_EQ(parts.surfaces.usesBy(kClient), 0u) << "the honest reader's releases are lost";

    // Once the rogue has gone, nobody uses the surface: its creator hears so, for every frame.
    parts.objects.stream(parts.source)->started.erase(kRogue);
    parts.fanOut.peerGone(kRogue);
    parts.surfaces.peerGone(kRogue);
    EXPECT_EQ(parts.surfaces.usesBy(kRogue), 0u);
    auto free = parts.ctx.take<proto::SurfaceFree>(kProvider);
    ASSERT_FALSE(free.empty()) << "the surface stays pinned after its rogue reader left";
    EXPECT_EQ(free.back().sends, parts.framesSent);
}

INSTANTIATE_TEST_SUITE_P(Pages, CameraHostRogueReaders, testing::ValuesIn(kRogues),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// A surface bound to a sink ring's slot: the camera's takes are its uses, counted when the daemon
// looks; an entry not settled keeps it in use; each enqueue is one of the creator's sends.
TEST(CameraHostSurfaces, ARingSlotCountsTheCamerasTakesAndFreesOnlyOnceSettled) {
    constexpr PeerId kWriter = 2, kCamera = 3;
    std::vector<proto::SurfaceFree> freed;
    hostosd::SurfaceRegistry surfaces([&](PeerId to, hostos::ipc::Message m) {
        if (auto f = proto::decode<proto::SurfaceFree>(m); f && to == kWriter) freed.push_back(*f);
    });
    proto::Sample s;
    s.surface = 1;
    s.width = 4;
    s.height = 2;
    s.bytesPerRow = 16;
    s.pixelFormat = cv::kPixelFormatType_32BGRA;
    // The writer names its surface once more (a message naming it): the registry settles after.
    auto name = [&](PeerId from, bool received = false, std::uint64_t key = 0) {
        proto::Sample n = s;
        n.received = received;
        if (received) n.surface = key;
        hostos::ipc::Message raw;
        bool violation = false;
        return surfaces.receive(from, n, raw, &violation);
    };
    proto::Sample first = s;
    first.hasFd = true;
    hostos::ipc::Message raw = proto::encode(proto::Enqueue{1, 0, first});
    {
        const int fd = ::memfd_create("hostos-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_EQ(::ftruncate(fd, 32), 0);
        ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, hostos::kSurfaceSeals), 0);
        raw.fds.emplace_back(fd);
    }
    bool violation = false;
    hostosd::SurfaceRegistry::Hold held = surfaces.receive(kWriter, first, raw, &violation);
    ASSERT_TRUE(held);
    const auto key = held.key();
    std::atomic<std::uint64_t> enqueued{0}, taken{0}, skipped{0};
    const hostosd::SurfaceRegistry::RingSlot slot{&enqueued, &taken, &skipped, kCamera};
    ASSERT_TRUE(surfaces.bindRing(kWriter, held, slot));
    EXPECT_FALSE(surfaces.bindRing(kWriter, held, slot)) << "a slot of one ring only";
    held = {};
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed.back().sends, 1u);

    enqueued = 1;   // the writer enqueued its slot
    name(kWriter);  // (a second message naming it: sends 2)
    EXPECT_EQ(freed.size(), 1u) << "an entry the camera has not taken keeps it in use";
    EXPECT_FALSE(surfaces.unused(kCamera, key, 1)) << "nothing taken, nothing to give back";

    taken = 1;      // the camera took it
    name(kWriter);  // sends 3; the take is counted now
    EXPECT_EQ(freed.size(), 1u) << "the camera's take is a use";
    EXPECT_TRUE(name(kCamera, true, key)) << "a taken surface may be passed on to readers";
    EXPECT_EQ(freed.size(), 1u);
    ASSERT_TRUE(surfaces.unused(kCamera, key, 1));
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed.back().sends, 3u + 1u) << "three messages and one enqueue";
    EXPECT_FALSE(surfaces.unused(kCamera, key, 1)) << "given back already";

    enqueued = 2;  // enqueued again, then taken back by the writer: the camera skipped it
    skipped = 1;
    name(kWriter);  // sends 4
    ASSERT_EQ(freed.size(), 3u);
    EXPECT_EQ(freed.back().sends, 4u + 2u);

    // A slot of a fresh ring too while the old one closes: an entry in either keeps it in use.
    std::atomic<std::uint64_t> enqueued2{0}, taken2{0}, skipped2{0};
    const hostosd::SurfaceRegistry::RingSlot fresh{&enqueued2, &taken2, &skipped2, kCamera};
    ASSERT_TRUE(surfaces.bindRing(kWriter, name(kWriter), fresh));  // sends 5
    ASSERT_EQ(freed.size(), 4u);
    EXPECT_EQ(freed.back().sends, 5u + 2u);
    enqueued2 = 1;
    name(kWriter);  // sends 6
    EXPECT_EQ(freed.size(), 4u) << "an entry of the fresh ring keeps it in use";
    surfaces.unbindRing(key, slot);  // the old ring went: its enqueues count as sends
    EXPECT_EQ(freed.size(), 4u);
    taken2 = 1;
    name(kWriter);  // sends 7; the fresh ring's take counted
    ASSERT_TRUE(surfaces.unused(kCamera, key, 1));
    ASSERT_EQ(freed.size(), 5u);
    EXPECT_EQ(freed.back().sends, 7u + 2u + 1u);

    // Released by its creator, a slot lives while its ring does; then it goes.
    ASSERT_TRUE(surfaces.released(kWriter, 1));
    EXPECT_EQ(surfaces.size(), 1u);
    surfaces.unbindRing(key, fresh);
    EXPECT_EQ(surfaces.size(), 0u);
    surfaces.quiet();
}

}  // namespace
