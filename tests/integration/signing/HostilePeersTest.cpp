// Local peers that try to take the camera away from everyone, against the real daemon, vcamext,
// feedbridge and hostos-read: each hostile peer does its worst with the daemon's limits made small,
// the writer and reader that were already served go on, new ones are served afterwards, and the
// daemon holds no more descriptors or memory than before.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>

#include "CameraUnderTest.h"
#include "SigningWorld.h"
#include "TestBundle.h"
#include "common/Identifiers.h"
#include "hostos_internal/frame_table.h"
#include "hostos_internal/surface_memory.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"
#include "testsupport/CpuTime.h"
#include "testsupport/Paths.h"
#include "testsupport/RawPeer.h"
#include "testsupport/Tracing.h"

namespace {

using namespace std::chrono_literals;
using signingtest::CameraUnderTest;
using signingtest::Reader;
namespace ipc = hostos::ipc;
namespace proto = hostos::ipc::proto;

const std::string kReady = R"({"ready":true})";

// Under a sanitizer the daemon's allocator keeps what is freed (quarantine) and adds its own: its
// resident memory says nothing about the daemon's, so only its descriptors are compared there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainHeap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kPlainHeap = false;
#else
constexpr bool kPlainHeap = true;
#endif
#else
constexpr bool kPlainHeap = true;
#endif

constexpr std::uint32_t fourCC(const char (&c)[5]) {
    return std::uint32_t(std::uint8_t(c[0])) << 24 | std::uint32_t(std::uint8_t(c[1])) << 16 |
           std::uint32_t(std::uint8_t(c[2])) << 8 | std::uint32_t(std::uint8_t(c[3]));
}
constexpr std::uint32_t kSystemObject = 1;
constexpr std::uint32_t kDevices = fourCC("dev#");
constexpr std::uint32_t kManufacturer = fourCC("lmak");
constexpr std::uint32_t kGlobal = fourCC("glob");
constexpr std::int32_t kIllegalOperation = static_cast<std::int32_t>(fourCC("nope"));

// A connection that speaks the protocol by hand.
class Raw : public testsupport::RawPeer {
  public:
    explicit Raw(const std::string& path) : RawPeer(path, Greeting::Send, 10s) {}
    // The reply to `request` of type T, skipping events.
    template <class T>
    std::optional<T> replyTo(std::uint32_t request) {
        ipc::Message m;
        while (receive(m)) {
            if (auto r = proto::decode<T>(m); r && r->request == request) return r;
        }
        return std::nullopt;
    }
};

proto::PropertyGet propertyGet(std::uint32_t request, std::uint32_t object,
                               std::uint32_t selector) {
    return proto::PropertyGet{request, object, selector, kGlobal, 0};
}

// What the daemon holds: open descriptors other than surfaces, and resident memory. Surfaces are
// left out: how many pictures the extension's pool holds in flight depends on the machine's pace,
// not on any peer here.
struct Use {
    std::size_t descriptors = 0;
    std::size_t residentKiB = 0;
};
Use use(pid_t pid) {
    Use u;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code lec;
        const std::string target = std::filesystem::read_symlink(it->path(), lec).string();
        if (target.rfind("/memfd:", 0) != 0) ++u.descriptors;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) u.residentKiB = std::stoul(line.substr(6));
    }
    return u;
}

// A writer and a reader of the camera that show a frame gets through.
class Genuine {
  public:
    Genuine(CameraUnderTest& camera, const std::string& log)
        : camera_(camera), reader_(camera, log) {
        // The reader reads before anything is written: a picture shows only while it is fresh.
        EXPECT_TRUE(reader_.waitFor(signingtest::blackHash(), -1, 30s))
            << "the reader sees nothing";
        writer_ = camera.startWriter();
        ready_ = CameraUnderTest::firstLine(*writer_) == kReady;
    }
    bool ready() const { return ready_; }
    // Streams one picture until the reader shows it pixel-exact.
    void streamsFrame(std::uint64_t sequence) {
        const auto shown = signingtest::writeUntilShown(*writer_, reader_, std::uint32_t(sequence),
                                                        sequence * 1000);
        EXPECT_TRUE(shown.frame) << "picture " << sequence << " never reached the reader\n"
                                 << camera_.log();
    }
    ~Genuine() {
        writer_->closeStdin();
        writer_->waitFor(10s);
    }

  private:
    CameraUnderTest& camera_;
    Reader reader_;
    std::unique_ptr<testsupport::Process> writer_;
    bool ready_ = false;
};

// Whatever the hostile peer keeps open until the genuine writer and reader have been checked.
using Held = std::shared_ptr<void>;

struct HostilePeer {
    const char* name;
    testsupport::Env settings;
    bool writerAlongside;  // a genuine writer is served while the hostile peer acts
    std::function<Held(CameraUnderTest&)> act;
};
void PrintTo(const HostilePeer& c, std::ostream* os) {
    *os << c.name;
}

// Property reads that each go to the extension, as fast as the socket takes them, while the
// extension is stopped: the daemon stops reading the client at its share of calls, so the
// extension never sees more than that and keeps its connection; every read is answered later.
Held propertyFlood(CameraUnderTest& camera) {
    Raw raw(camera.daemon().socketPath());
    EXPECT_TRUE(raw.greeted());
    raw.send(proto::encode(propertyGet(1, kSystemObject, kDevices)));
    auto list = raw.replyTo<proto::PropertyValue>(1);
    EXPECT_TRUE(list && list->data.size() >= 4);
    if (!list || list->data.size() < 4) return nullptr;
    std::uint32_t device;
    std::memcpy(&device, list->data.data(), 4);

    // Connected to the extension first, so that every later read is a call into it.
    raw.send(proto::encode(propertyGet(2, device, kManufacturer)));
    EXPECT_TRUE(raw.replyTo<proto::PropertyValue>(2));

    camera.extension().kill(SIGSTOP);
    constexpr std::uint32_t kMany = 20'000;  // far more than any backlog toward the extension
    std::uint32_t sent = 0;
    while (sent < kMany) {
        const auto r =
            raw.send(proto::encode(propertyGet(100 + sent, device, kManufacturer)), true);
        if (r == ipc::IoResult::Ok) {
            ++sent;
            continue;
        }
        // A full socket: the daemon reads on unless it holds this client back.
        pollfd p{raw.fd(), POLLOUT, 0};
        if (r != ipc::IoResult::WouldBlock || ::poll(&p, 1, 500) != 1) break;
    }
    EXPECT_LT(sent, kMany) << "the daemon went on reading a client with its calls under way";
    camera.extension().kill(SIGCONT);
    // Then reading the answers while asking more, as fast as they come.
    const std::uint32_t total = sent + 2000;
    std::uint32_t answered = 0, failed = 0;
    ipc::Message m;
    while (answered < sent && raw.receive(m)) {
        auto v = proto::decode<proto::PropertyValue>(m);
        if (!v) continue;
        ++answered;
        if (v->status != 0) ++failed;
        if (sent < total) {
            raw.send(proto::encode(propertyGet(100 + sent, device, kManufacturer)));
            ++sent;
        }
    }
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(failed, 0u) << "reads that failed";
    EXPECT_EQ(camera.log().find("not reading its messages"), std::string::npos) << camera.log();
    return nullptr;
}

// Providers of 32 devices each on 33 connections: a device list of more than 4,096 bytes.
std::size_t deviceListBytes(CameraUnderTest& camera) {
    Raw reader(camera.daemon().socketPath());
    reader.send(proto::encode(propertyGet(9, kSystemObject, kDevices)));
    auto list = reader.replyTo<proto::PropertyValue>(9);
    EXPECT_TRUE(list && list->status == 0);
    return list ? list->data.size() : 0;
}

Held manyDevices(CameraUnderTest& camera, std::size_t expectPublished) {
    const std::size_t listBefore = deviceListBytes(camera);
    auto held = std::make_shared<std::vector<std::unique_ptr<Raw>>>();
    std::size_t published = 0, refused = 0;
    for (std::uint32_t c = 0; c < 33; ++c) {
        auto raw = std::make_unique<Raw>(camera.daemon().socketPath());
        proto::RegisterProvider reg{7, {}};
        for (std::uint32_t d = 0; d < proto::kMaxDevices; ++d) {
            proto::DeviceDesc desc;
            desc.name = "device " + std::to_string(c) + "." + std::to_string(d);
            desc.id[0] = std::uint8_t(d + 1);  // a uid of its own: a published uid is refused
            desc.id[1] = std::uint8_t(c + 1);
            reg.devices.push_back(desc);
        }
        raw->send(proto::encode(reg));
        auto answer = raw->replyTo<proto::Registered>(7);
        EXPECT_TRUE(answer) << "connection " << c;
        if (answer && answer->status == 0) ++published;
        if (answer && answer->status == kIllegalOperation) ++refused;
        held->push_back(std::move(raw));
    }
    EXPECT_EQ(published, expectPublished);
    EXPECT_EQ(published + refused, 33u) << "every other answer is a clean refusal";
    // Every client still reads the list: here by hand, and feedbridge finds the camera in it.
    EXPECT_EQ(deviceListBytes(camera), listBefore + 4 * published * proto::kMaxDevices);
    testsupport::Process status(testsupport::binPath("feedbridge"), {"status"}, camera.env());
    EXPECT_TRUE(status.waitFor(10s));
    EXPECT_EQ(status.stdoutText().rfind("{\"installed\":true,", 0), 0u)
        << status.stdoutText() << camera.log();
    return held;
}

// Idle connections until the daemon has no descriptor to spare: it stops accepting instead of
// spinning, and those it serves go on.
Held idleConnections(CameraUnderTest& camera) {
    auto held = std::make_shared<std::vector<ipc::UniqueFd>>();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = camera.daemon().socketPath();
    std::memcpy(addr.sun_path, path.data(), path.size());
    for (int i = 0; i < 1000; ++i) {
        ipc::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        ipc::sendMessage(fd.get(), proto::encode(proto::Hello{}), true);
        held->push_back(std::move(fd));
    }
    EXPECT_LT(held->size(), 1000u) << "the daemon accepted more than its descriptors allow";
    EXPECT_TRUE(camera.daemon().waitForLog("not accepting connections for now", 10s))
        << camera.log();
    // Idle, not spinning: over a second of wall time it uses a small part of a second of CPU.
    const double before = testsupport::cpuTime(camera.daemon().pid()).total();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(testsupport::cpuTime(camera.daemon().pid()).total() - before, 0.5);
    return held;
}

// Requests on many connections whose answers are never read.
Held unreadAnswers(CameraUnderTest& camera) {
    // Providers that make every answer to the device list a kilobyte.
    std::vector<std::unique_ptr<Raw>> providers;
    for (std::uint32_t c = 0; c < 8; ++c) {
        auto raw = std::make_unique<Raw>(camera.daemon().socketPath());
        proto::RegisterProvider reg{7, {}};
        for (std::uint32_t d = 0; d < proto::kMaxDevices; ++d) {
            proto::DeviceDesc desc;
            desc.name = "device";
            desc.id[0] = std::uint8_t(d + 1);  // a uid of its own: a published uid is refused
            desc.id[1] = std::uint8_t(c + 1);
            reg.devices.push_back(desc);
        }
        raw->send(proto::encode(reg));
        EXPECT_TRUE(raw->replyTo<proto::Registered>(7));
        providers.push_back(std::move(raw));
    }
    // Then many connections that ask and stay, each under its own limit, all of them together
    // past the daemon's: the largest backlogs are cut until the rest fits.
    const Use before = use(camera.daemon().pid());
    std::vector<std::unique_ptr<Raw>> floods;
    const ipc::Message ask = proto::encode(propertyGet(1, kSystemObject, kDevices));
    for (int c = 0; c < 40; ++c) {
        floods.push_back(std::make_unique<Raw>(camera.daemon().socketPath()));
        for (int i = 0; i < 600; ++i) {
            if (floods.back()->send(ask) != ipc::IoResult::Ok) break;
        }
    }
    Use during;
    testsupport::waitUntil(
        [&] {
            during = use(camera.daemon().pid());
            std::this_thread::sleep_for(300ms);
            return use(camera.daemon().pid()).residentKiB == during.residentKiB;
        },
        10s);
    if (kPlainHeap) {
        EXPECT_LE(during.residentKiB, before.residentKiB + 16 * 1024)
            << "the backlogs of all connections together are bounded";
    }
    EXPECT_TRUE(camera.daemon().waitForLog("the largest backlog", 10s)) << camera.log();
    return nullptr;
}

// feedbridge started with its standard input closed: it must not read frames from its own socket.
Held closedStandardInput(CameraUnderTest& camera) {
    testsupport::Process bridge(
        "/bin/sh", {"-c", "exec \"$0\" stream <&-", testsupport::binPath("feedbridge")},
        camera.env());
    const auto status = bridge.waitFor(10s);
    EXPECT_TRUE(status) << "still running: " << bridge.stdoutText();
    if (!status) {
        bridge.kill(SIGKILL);
        return nullptr;
    }
    const auto lines = bridge.stdoutLines();
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return nullptr;
    const bool cleanEnd = status->exitedWith(0) && lines.back() == kReady;
    EXPECT_TRUE(cleanEnd || lines.back() == R"({"error":"INVALID_FRAME_HEADER"})")
        << bridge.stdoutText();
    return nullptr;
}

// `feedbridge stream` on the camera, started through `launcher` (empty: as it is) with its
// arguments before feedbridge's.
std::unique_ptr<testsupport::Process> writerThrough(
    CameraUnderTest& camera, std::pair<std::string, std::vector<std::string>> run) {
    testsupport::ProcessOptions options;
    options.args = std::move(run.second);
    options.env = camera.env();
    options.stdinPipe = true;
    return std::make_unique<testsupport::Process>(run.first, std::move(options));
}

// A process of the writer's user that tries to debug the running writer, or to write its memory,
// to feed the camera as the writer: both are refused from the writer's start on.
Held tracerOfTheRunningWriter(CameraUnderTest& camera) {
    auto writer = writerThrough(
        camera, testsupport::withoutTracePrivilege(testsupport::binPath("feedbridge"), {"stream"}));
    EXPECT_EQ(CameraUnderTest::firstLine(*writer), kReady) << camera.log();
    EXPECT_EQ(testsupport::sameUserMayTrace(writer->pid()), false)
        << "another process of the user may trace the writer";
    writer->closeStdin();
    EXPECT_TRUE(writer->waitFor(10s));
    return nullptr;
}

// The genuine writer, started under a debugger that could change every instruction it runs: its
// signature says nothing then, and the camera refuses it.
Held writerUnderATracer(CameraUnderTest& camera) {
    auto writer = writerThrough(
        camera, {"/usr/bin/strace",
                 {"-f", "-o", "/dev/null", "--", testsupport::binPath("feedbridge"), "stream"}});
    EXPECT_EQ(CameraUnderTest::firstLine(*writer), R"({"error":"CAMERA_IO_ERROR"})")
        << camera.log();
    EXPECT_TRUE(camera.daemon().waitForLog("has no code identity: traced by pid")) << camera.log();
    writer->closeStdin();
    writer->waitFor(10s);
    return nullptr;
}

// An account that is not the test's: the one that owns nothing.
constexpr uid_t kOtherUser = 65534;
bool greetedAs(uid_t uid, const std::string& socketPath);

// Sockets of this process that connect to the daemon and say nothing, opened as fast as it takes
// them: `count` tries, those that connected returned.
std::vector<ipc::UniqueFd> idleSockets(const std::string& path, int count) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    std::vector<ipc::UniqueFd> idle;
    for (int i = 0; i < count; ++i) {
        ipc::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            idle.push_back(std::move(fd));
        }
    }
    return idle;
}

// How many of the sockets the daemon has not closed yet.
std::size_t stillOpen(const std::vector<ipc::UniqueFd>& sockets) {
    std::size_t open = 0;
    for (const auto& fd : sockets) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 0 || (p.revents & POLLHUP) == 0) ++open;
    }
    return open;
}

// Waits until the daemon has closed every socket; when that was seen.
std::optional<std::chrono::steady_clock::time_point> allClosed(
    const std::vector<ipc::UniqueFd>& sockets, std::chrono::milliseconds timeout) {
    if (!testsupport::waitUntil([&] { return stillOpen(sockets) == 0; }, timeout)) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now();
}

ipc::UniqueFd sealedMemory(std::size_t size) {
    ipc::UniqueFd fd(::memfd_create("parked", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return {};
    ::fcntl(fd.get(), F_ADD_SEALS, hostos::kSurfaceSeals);
    return fd;
}

// Connections of this process that each announce `perConnection` surfaces of their own (sealed
// memory, on a stream they never opened: the buffer is refused, the surface is the connection's)
// and never release them. The daemon cuts a connection whose surface goes past the user's budget;
// the rest stay, parked. `cut` gets how many went.
std::shared_ptr<std::vector<std::unique_ptr<Raw>>> parkSurfaces(const std::string& path,
                                                                int connections,
                                                                std::uint64_t perConnection,
                                                                int& cut) {
    auto parked = std::make_shared<std::vector<std::unique_ptr<Raw>>>();
    cut = 0;
    for (int c = 0; c < connections; ++c) {
        auto raw = std::make_unique<Raw>(path);
        if (!raw->greeted()) {
            ++cut;
            continue;
        }
        for (std::uint64_t n = 1; n <= perConnection; ++n) {
            proto::Sample sample;
            sample.surface = n;
            sample.hasFd = true;
            sample.width = 4;
            sample.height = 2;
            sample.bytesPerRow = 16;
            sample.pixelFormat = fourCC("BGRA");
            ipc::Message m = proto::encode(proto::Enqueue{1, 0, sample});
            m.fds.push_back(sealedMemory(32));
            if (raw->send(m) != ipc::IoResult::Ok) break;
        }
        // Answered up to here, or cut.
        raw->send(proto::encode(proto::Ping{77}));
        if (raw->replyTo<proto::Pong>(77)) {
            parked->push_back(std::move(raw));
        } else {
            ++cut;
        }
    }
    return parked;
}

// Connections that never say hello, more than one user may have waiting: the daemon keeps the
// user's cap of them and closes those at the hello deadline; a new reader and writer of the same
// user are served within a second of it.
Held neverSayHello(CameraUnderTest& camera, std::chrono::milliseconds deadline) {
    const auto flooded = std::chrono::steady_clock::now();
    auto idle = idleSockets(camera.daemon().socketPath(), 510);
    EXPECT_TRUE(camera.daemon().waitForLog("yet to say hello, the limit of one user", 10s))
        << camera.log();
    const auto cut = allClosed(idle, deadline + 5s);
    EXPECT_TRUE(cut) << stillOpen(idle) << " idle connections kept past the hello deadline";
    if (!cut) return nullptr;
    EXPECT_GE(*cut - flooded, deadline) << "closed before their deadline";
    // Both start at once: what is timed is the daemon serving them, not one start after another.
    signingtest::TempDir dir;
    Reader reader(camera, dir / "served.log");
    auto writer = camera.startWriter();
    const bool read = reader.waitFor(signingtest::blackHash(), -1, 10s).has_value();
    const bool ready = CameraUnderTest::firstLine(*writer) == kReady;
    const auto served = std::chrono::steady_clock::now() - *cut;
    EXPECT_TRUE(read && ready) << "reader served: " << read << ", writer: " << ready << "\n"
                               << camera.log();
    EXPECT_LT(served, 1s) << "a reader and writer served "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(served).count()
                          << " ms after the idle connections were closed";
    if (ready) {
        EXPECT_TRUE(signingtest::writeUntilShown(*writer, reader, 7, 7000).frame) << camera.log();
    }
    writer->closeStdin();
    writer->waitFor(10s);
    return nullptr;
}

// 80 connections of 250 surfaces each, parked: the daemon holds the user's surfaces up to its
// budget of descriptors (by default a quarter of what the daemon may open beyond its reserve),
// less room kept for the user's connections, and cuts each connection whose surface goes over.
// Meanwhile it goes on accepting: a new connection and reader of the same user, another user.
Held parkedSurfaces(CameraUnderTest& camera) {
    int cut = 0;
    auto parked = parkSurfaces(camera.daemon().socketPath(), 80, 250, cut);
    EXPECT_GT(cut, 0) << "nothing went past the user's budget";
    EXPECT_TRUE(camera.daemon().waitForLog("refused a surface of uid", 10s)) << camera.log();
    EXPECT_TRUE(Raw(camera.daemon().socketPath()).greeted()) << camera.log();
    signingtest::TempDir dir;
    Reader reader(camera, dir / "parked.log");
    EXPECT_TRUE(reader.waitFor(signingtest::blackHash(), -1, 10s))
        << "a new reader of the user is not served\n"
        << camera.log();
    if (::geteuid() == 0) {
        const std::string path = camera.daemon().socketPath();
        ::chmod(camera.daemon().runtimeDir().c_str(), 0711);
        ::chmod(path.c_str(), 0777);
        EXPECT_TRUE(greetedAs(kOtherUser, path)) << "another user was refused\n" << camera.log();
        ::chmod(camera.daemon().runtimeDir().c_str(), 0700);
    }
    return parked;
}

// A reader of the camera's source stream by hand, through its frame table: the table (read-only),
// its own release page, its signal pipe.
namespace frames = hostos::frames;
constexpr std::uint32_t kStreams = fourCC("stm#");
constexpr std::uint32_t kInput = fourCC("inpt");

struct TableReader {
    std::unique_ptr<Raw> raw;
    hostos::UniqueMapping table, page;
    ipc::UniqueFd signal;
    std::uint32_t index = 0, device = 0, stream = 0;
    std::uint64_t seen = 0;
    const frames::Table& t() const { return *static_cast<const frames::Table*>(table.address()); }
    frames::ReleasePage& p() { return *static_cast<frames::ReleasePage*>(page.address()); }
    // Waits for a signal; then every frame published since the last call that was counted for
    // this reader (its sequence), read as the library reads it.
    std::vector<std::uint64_t> next() {
        std::vector<std::uint64_t> mine;
        pollfd pfd{signal.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 5000) != 1) return mine;
        char drained[256];
        while (::read(signal.get(), drained, sizeof drained) == ssize_t(sizeof drained)) {
        }
        const std::uint64_t published = t().published.load();
        for (std::uint64_t s = std::max(
                 seen + 1, published > frames::kEntries ? published - frames::kEntries + 1 : 1);
             s <= published; ++s) {
            const frames::TableEntry& e = t().entry[s % frames::kEntries];
            const bool counted = (e.counted[index / 64].load() >> (index % 64) & 1) != 0;
            if (e.sequence.load() == s && counted) mine.push_back(s);
        }
        seen = published;
        return mine;
    }
    // Claims s as the library does; false when it went first.
    bool claim(std::size_t slot, std::uint64_t s) {
        p().held[slot].store(s);
        if (t().entry[s % frames::kEntries].sequence.load() == s) return true;
        p().held[slot].store(0);
        return false;
    }
};

std::uint32_t firstObject(Raw& raw, std::uint32_t request, std::uint32_t object,
                          std::uint32_t selector, std::uint32_t scope) {
    raw.send(proto::encode(proto::PropertyGet{request, object, selector, scope, 0}));
    auto v = raw.replyTo<proto::PropertyValue>(request);
    std::uint32_t id = 0;
    if (v && v->status == 0 && v->data.size() >= 4) std::memcpy(&id, v->data.data(), 4);
    return id;
}

// Starts the camera's source stream on a connection of its own; null unless the table came.
std::unique_ptr<TableReader> startTableReader(CameraUnderTest& camera) {
    auto r = std::make_unique<TableReader>();
    r->raw = std::make_unique<Raw>(camera.daemon().socketPath());
    EXPECT_TRUE(r->raw->greeted());
    r->device = firstObject(*r->raw, 1, kSystemObject, kDevices, kGlobal);
    r->stream = firstObject(*r->raw, 2, r->device, kStreams, kInput);
    EXPECT_NE(r->stream, 0u) << camera.log();
    r->raw->send(proto::encode(proto::StreamStart{3, r->device, r->stream}));
    ipc::Message m;
    bool opened = false, started = false;
    while (!started && r->raw->receive(m)) {
        if (auto open = proto::decode<proto::FrameTableOpen>(m); open && m.fds.size() == 3) {
            r->table = hostos::UniqueMapping::map(m.fds[0].get(), frames::kMappedSize, PROT_READ);
            r->page = hostos::UniqueMapping::map(m.fds[1].get(), frames::kMappedSize,
                                                 PROT_READ | PROT_WRITE);
            // The table is the daemon's to write: no writable mapping of it is to be had.
            EXPECT_FALSE(hostos::UniqueMapping::map(m.fds[0].get(), frames::kMappedSize,
                                                    PROT_READ | PROT_WRITE));
            r->signal = std::move(m.fds[2]);
            r->index = open->reader;
            r->seen = open->from;
            opened = r->table && r->page;
        }
        if (auto st = proto::decode<proto::Status>(m); st && st->request == 3) {
            EXPECT_EQ(st->status, 0) << camera.log();
            started = true;
        }
    }
    EXPECT_TRUE(opened && started) << camera.log();
    return opened && started ? std::move(r) : nullptr;
}

// Claims every frame counted for it and never releases one: once it holds its share, the daemon
// counts no frame more for it (so it pins no more of the writer's surfaces), and it goes on
// holding them while the genuine reader and writer are checked.
Held neverReleases(CameraUnderTest& camera) {
    std::shared_ptr<TableReader> r = startTableReader(camera);
    if (!r) return nullptr;
    std::size_t held = 0;
    for (int wakes = 0; held < frames::kHeldPerReader && wakes < 200; ++wakes) {
        for (std::uint64_t s : r->next()) {
            if (held < frames::kHeldPerReader && r->claim(held, s)) ++held;
        }
    }
    EXPECT_EQ(held, frames::kHeldPerReader) << camera.log();
    // Past its share the frames go on: each is counted for a reader that looks at them (here one
    // that reads the table by hand and holds nothing) and none for the one that holds its share.
    std::shared_ptr<TableReader> other = startTableReader(camera);
    if (!other) return nullptr;
    const auto countedFor = [](const frames::TableEntry& e, std::uint32_t index) {
        return (e.counted[index / 64].load() >> (index % 64) & 1) != 0;
    };
    std::uint64_t from = 0, looked = 0, countedForIt = 0, countedForOther = 0, missed = 0;
    testsupport::waitUntil(
        [&] {
            const std::uint64_t published = other->t().published.load();
            other->p().seen.store(published);
            if (from == 0) from = looked = published + 1;  // from the next frame's publish on
            for (std::uint64_t s = looked + 1; s <= published; ++s) {
                const frames::TableEntry& e = other->t().entry[s % frames::kEntries];
                if (e.sequence.load() != s) {
                    ++missed;  // went by unseen (a stalled test thread)
                    continue;
                }
                countedForIt += countedFor(e, r->index);
                countedForOther += countedFor(e, other->index);
            }
            looked = std::max(looked, published);
            return published >= from + 60;
        },
        10s);
    EXPECT_GE(looked, from + 60) << "the camera stopped while a reader held its share";
    EXPECT_EQ(countedForIt, 0u) << "frames counted for a reader past its share";
    EXPECT_EQ(countedForOther + missed, looked - from) << "frames the other reader missed";
    EXPECT_LT(missed, 10u);
    return Held(nullptr, [r, other](void*) {});
}

// Writes garbage into every word of its page, all the time, while the others are served.
Held scribblesOnItsPage(CameraUnderTest& camera) {
    std::shared_ptr<TableReader> r = startTableReader(camera);
    if (!r) return nullptr;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto scribbler = std::make_shared<std::thread>([r, stop] {
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        while (!stop->load()) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            const std::uint64_t published = r->t().published.load();
            r->p().seen.store(x % 2 == 0 ? x : published);
            for (auto& slot : r->p().held) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                slot.store(x % 3 == 0 ? published - x % frames::kEntries : x);
            }
        }
    });
    // Runs until the genuine reader and writer have been checked.
    return Held(nullptr, [r, stop, scribbler](void*) {
        stop->store(true);
        scribbler->join();
    });
}

// Starts and stops the stream as fast as the daemon answers, on several connections, never
// draining a signal pipe; nor can it signal anyone through one: its end only reads.
Held startStopStorm(CameraUnderTest& camera) {
    std::vector<std::unique_ptr<TableReader>> readers;
    for (int c = 0; c < 4; ++c) {
        if (auto r = startTableReader(camera)) readers.push_back(std::move(r));
    }
    EXPECT_EQ(readers.size(), 4u);
    std::vector<ipc::UniqueFd> pipes;
    for (auto& r : readers) {
        const char byte = 1;
        EXPECT_EQ(::write(r->signal.get(), &byte, 1), -1) << "a reader could write its signal";
    }
    for (std::uint32_t round = 0; round < 100; ++round) {
        for (auto& r : readers) {
            r->raw->send(proto::encode(proto::StreamStop{100 + round, r->device, r->stream}));
            r->raw->send(proto::encode(proto::StreamStart{1000 + round, r->device, r->stream}));
        }
        for (auto& r : readers) {
            ipc::Message m;
            while (r->raw->receive(m)) {
                if (proto::decode<proto::FrameTableOpen>(m)) {
                    for (auto& fd : m.fds) pipes.push_back(std::move(fd));
                }
                auto st = proto::decode<proto::Status>(m);
                if (st && st->request == 1000 + round) break;
            }
        }
    }
    auto kept = std::make_shared<
        std::pair<std::vector<std::unique_ptr<TableReader>>, std::vector<ipc::UniqueFd>>>(
        std::move(readers), std::move(pipes));
    return kept;
}

const HostilePeer kHostile[] = {
    {"PropertyReadsFasterThanTheExtensionAnswers",
     {{"HOSTOS_MAX_CALLS_IN_FLIGHT", "4"}},
     true,
     propertyFlood},
    {"ThirtyThreeProvidersOfThirtyTwoDevices",
     {{"HOSTOS_MAX_DEVICES_PER_USER", "1100"}},
     true,
     [](CameraUnderTest& c) { return manyDevices(c, 33); }},
    {"ThirtyThreeProvidersPastTheUserLimit",
     {{"HOSTOS_MAX_DEVICES_PER_USER", "200"}},
     true,
     [](CameraUnderTest& c) { return manyDevices(c, 6); }},
    // The daemon's descriptors, not one user's share of them nor its cap on connections yet to
    // say hello, are what runs out here.
    {"IdleConnectionsUntilNoDescriptorIsLeft",
     {{"HOSTOS_MAX_DESCRIPTORS", "256"},
      {"HOSTOS_MAX_DESCRIPTORS_PER_USER", "4096"},
      {"HOSTOS_MAX_UNGREETED_PER_USER", "4096"}},
     true,
     idleConnections},
    {"RequestsWhoseAnswersAreNeverRead",
     {{"HOSTOS_MAX_BACKLOG_BYTES", "1048576"}, {"HOSTOS_MAX_BACKLOG_TOTAL_BYTES", "8388608"}},
     true,
     unreadAnswers},
    {"AWriterWithItsStandardInputClosed", {}, false, closedStandardInput},
    {"ATracerOfTheRunningWriter", {}, false, tracerOfTheRunningWriter},
    {"AWriterStartedUnderATracer", {}, false, writerUnderATracer},
    // The camera takes one writer at a time: the one served after the deadline is the only one.
    {"ConnectionsThatNeverSayHello",
     {{"HOSTOS_HELLO_TIMEOUT_MS", "500"}, {"HOSTOS_MAX_UNGREETED_PER_USER", "8"}},
     false,
     [](CameraUnderTest& c) { return neverSayHello(c, 500ms); }},
    // A new writer of the user has no room for its surfaces until the parked ones go: none
    // streams alongside.
    {"AReaderThatNeverReleasesItsFrames", {}, true, neverReleases},
    {"AReaderThatScribblesOnItsReleasePage", {}, true, scribblesOnItsPage},
    {"ReadersThatStormStartsAndStopsAndNeverDrainTheirSignal", {}, true, startStopStorm},
    {"SurfacesParkedOnEightyConnections",
     {{"HOSTOS_MAX_DESCRIPTORS", "1024"}},
     false,
     parkedSurfaces},
};

class HostilePeers : public testing::TestWithParam<HostilePeer> {};

TEST_P(HostilePeers, LeaveTheCameraToEveryoneElseAndHoldNothing) {
    const HostilePeer& hostile = GetParam();
    signingtest::TempDir dir;
    CameraUnderTest camera(std::nullopt, hostile.settings);
    ASSERT_TRUE(camera.up()) << camera.log();
    const pid_t daemon = camera.daemon().pid();
    {
        // A first round, so that what the daemon keeps for its life is in the baseline.
        Genuine warmup(camera, dir / "warmup.log");
        ASSERT_TRUE(warmup.ready()) << camera.log();
        warmup.streamsFrame(1);
    }
    Use before;
    testsupport::waitUntil(
        [&] {
            before = use(daemon);
            std::this_thread::sleep_for(200ms);
            return use(daemon).descriptors == before.descriptors;
        },
        10s);

    {
        std::unique_ptr<Genuine> alongside;
        if (hostile.writerAlongside) {
            alongside = std::make_unique<Genuine>(camera, dir / "alongside.log");
            ASSERT_TRUE(alongside->ready()) << camera.log();
        }
        Held held = hostile.act(camera);
        if (alongside) alongside->streamsFrame(2);
    }
    {
        Genuine after(camera, dir / "after.log");
        ASSERT_TRUE(after.ready()) << camera.log();
        after.streamsFrame(3);
    }
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return use(daemon).descriptors <= before.descriptors; }, 10s))
        << "descriptors: " << use(daemon).descriptors << ", before " << before.descriptors;
    if (kPlainHeap) {
        EXPECT_LE(use(daemon).residentKiB, before.residentKiB + 8 * 1024)
            << "resident KiB before " << before.residentKiB;
    }
    EXPECT_TRUE(camera.daemon().alive());
}

INSTANTIATE_TEST_SUITE_P(Peers, HostilePeers, testing::ValuesIn(kHostile),
                         [](const auto& p) { return std::string(p.param.name); });

// All at once, against the extension that the daemon installed and runs: surfaces parked up to the
// user's budget, connections that never say hello up to the user's cap, and the extension killed
// meanwhile. The daemon restarts the extension, which publishes its camera again through the
// connection the daemon hands it while the idle connections still wait at the socket, and a new
// reader of the same user is served within a second of their hello deadline.
TEST(HostilePeersTogether, LeaveANewReaderServedWithinASecondOfTheHelloDeadline) {
    signingtest::SigningWorld::get();
    signingtest::TempDir dir;
    managertest::TestBundle bundle(dir.path(), "Orvane.app");
    const std::string store = dir / "state/extensions";
    testsupport::PrivateDaemon daemon({{"HOSTOS_AUTO_APPROVE", "1"},
                                       {"HOSTOS_STATE_DIR", dir / "state"},
                                       {"HOSTOS_MAX_DESCRIPTORS", "1024"},
                                       {"HOSTOS_MAX_UNGREETED_PER_USER", "8"}});
    const std::string path = daemon.socketPath();
    ASSERT_TRUE(managertest::runToEnd(bundle.extmanager(), {"activate"}, daemon.env())
                    .status.exitedWith(0));
    // Asked on a connection made before the attacks, which no cap at the socket can refuse.
    Raw watcher(path);
    ASSERT_TRUE(watcher.greeted());
    std::uint32_t request = 100;
    const auto published = [&] {
        watcher.send(proto::encode(propertyGet(++request, kSystemObject, kDevices)));
        auto list = watcher.replyTo<proto::PropertyValue>(request);
        return list && list->data.size() >= 4;
    };
    std::vector<pid_t> first;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (first = managertest::processesRunningFrom(store)).size() == 1; }, 10s));
    ASSERT_TRUE(testsupport::waitUntil(published, 10s)) << daemon.log();

    int cut = 0;
    auto parked = parkSurfaces(path, 80, 250, cut);
    ASSERT_GT(cut, 0) << "nothing went past the user's budget";
    const auto flooded = std::chrono::steady_clock::now();
    auto idle = idleSockets(path, 510);
    ASSERT_TRUE(daemon.waitForLog("yet to say hello, the limit of one user", 10s)) << daemon.log();
    ::kill(first[0], SIGKILL);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !published(); }, 10s)) << daemon.log();

    ASSERT_TRUE(testsupport::waitUntil(published, 10s))
        << "the restarted extension does not publish\n"
        << daemon.log();
    EXPECT_GT(stillOpen(idle), 0u) << "published only once the idle connections were gone";
    EXPECT_NE(managertest::processesRunningFrom(store), first);

    const auto closed = allClosed(idle, 10s);
    ASSERT_TRUE(closed) << "idle connections kept past the hello deadline";
    EXPECT_GE(*closed - flooded, 2s) << "closed before the default deadline of 2 s";
    signingtest::Reader reader(daemon.env(), dir / "reader.log");
    const auto frame = reader.waitFor(signingtest::blackHash(), -1, 10s);
    const auto served = std::chrono::steady_clock::now() - *closed;
    ASSERT_TRUE(frame) << "a new reader of the user is not served\n" << daemon.log();
    EXPECT_LT(served, 1s) << "served "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(served).count()
                          << " ms after the hello deadline";
    EXPECT_TRUE(daemon.alive());
}

// ------------------------------------------------------------------------
// The daemon's own guards, against the daemon alone.

// Whether a process of user `uid` gets the daemon's handshake answer at `socketPath`: a child that
// drops to that user, connects and says hello. Root only; the child does nothing but system calls,
// as a child forked from a program with threads must.
bool greetedAs(uid_t uid, const std::string& socketPath) {
    const ipc::Message hello = proto::encode(proto::Hello{});
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(2);
        }
        ipc::UniqueFd fd = ipc::connectTo(socketPath);
        if (!fd || ipc::sendMessage(fd.get(), hello, false) != ipc::IoResult::Ok) ::_exit(3);
        pollfd p{fd.get(), POLLIN, 0};
        std::uint8_t header[8] = {};
        const bool answered = ::poll(&p, 1, 10'000) == 1 &&
                              ::recv(fd.get(), header, sizeof header, 0) == sizeof header &&
                              header[0] == proto::HelloReply::kType && header[1] == 0 &&
                              header[2] == 0 && header[3] == 0;
        ::_exit(answered ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The daemon's settings are environment variables, and one that cannot be understood is ignored as
// if it were not set. The cap on one user's connections shows both: at 2, the user's third
// connection is refused until one of the two closes, while another user is served; a value that is
// no decimal number from 1 to 2^20 leaves the default of 512, far above what is opened here.
struct ConnectionCap {
    const char* name;
    const char* setting;  // HOSTOS_MAX_CONNECTIONS_PER_USER
    std::size_t cap;      // 0: the default
};
void PrintTo(const ConnectionCap& c, std::ostream* os) {
    *os << c.name;
}

const ConnectionCap kCaps[] = {
    {"Two", "2", 2},
    {"Empty", "", 0},
    {"TrailingLetter", "2x", 0},
    {"TrailingSpace", "2 ", 0},
    {"Hexadecimal", "0x2", 0},
    {"Zero", "0", 0},
    {"Negative", "-2", 0},
    {"PastTheRange", "99999999999999999999999", 0},
    {"NotText", "\x02\xff", 0},
};

class ConnectionCapSetting : public testing::TestWithParam<ConnectionCap> {};

TEST_P(ConnectionCapSetting, RefusesOnlyTheUsersConnectionsPastIt) {
    const ConnectionCap& c = GetParam();
    testsupport::PrivateDaemon daemon(
        testsupport::Env{{"HOSTOS_MAX_CONNECTIONS_PER_USER", c.setting}});
    // The handshake that found the daemon up counts until the daemon has seen it close.
    ASSERT_TRUE(daemon.waitForLog("closed: departed")) << daemon.log();
    const std::string path = daemon.socketPath();
    std::vector<std::unique_ptr<Raw>> held;
    for (std::size_t i = 0; i < (c.cap == 0 ? 4 : c.cap + 1); ++i) {
        held.push_back(std::make_unique<Raw>(path));
    }
    if (c.cap == 0) {
        for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i]->greeted()) << i;
        EXPECT_TRUE(daemon.alive());
        return;
    }
    for (std::size_t i = 0; i < c.cap; ++i) EXPECT_TRUE(held[i]->greeted()) << i;
    EXPECT_FALSE(held.back()->greeted()) << "a connection past the user's cap was served";
    EXPECT_TRUE(daemon.waitForLog("the limit of one user")) << daemon.log();
    if (::geteuid() == 0) {
        // The folder and the socket opened to everyone, so that another user can reach them.
        ::chmod(daemon.runtimeDir().c_str(), 0711);
        ::chmod(path.c_str(), 0777);
        EXPECT_TRUE(greetedAs(kOtherUser, path)) << "another user was refused\n" << daemon.log();
        ::chmod(daemon.runtimeDir().c_str(), 0700);
    }
    held.front().reset();
    EXPECT_TRUE(testsupport::waitUntil([&] { return Raw(path).greeted(); }, 5s))
        << "a closed connection still counts\n"
        << daemon.log();
}

INSTANTIATE_TEST_SUITE_P(Settings, ConnectionCapSetting, testing::ValuesIn(kCaps),
                         [](const auto& p) { return std::string(p.param.name); });

// The daemon's folders or its lock, made another user's: what lies in them could be that user's
// doing, so the daemon does not start, and says whose they are.
struct ForeignFolder {
    const char* name;
    const char* path;  // in the folder that holds the runtime folder "run" and the state folder
    const char* logged;
};
void PrintTo(const ForeignFolder& c, std::ostream* os) {
    *os << c.name;
}

const ForeignFolder kForeign[] = {
    {"RuntimeFolder", "run", "/run belongs to uid 65534"},
    {"LockFile", "run/hostosd.lock", "/run/hostosd.lock belongs to uid 65534"},
    {"StateFolder", "state", "/state belongs to uid 65534"},
    {"Store", "state/extensions", "/state/extensions belongs to uid 65534"},
};

class ForeignFolders : public testing::TestWithParam<ForeignFolder> {};

TEST_P(ForeignFolders, KeepTheDaemonFromStarting) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user (chown)";
    namespace fs = std::filesystem;
    signingtest::TempDir dir;
    for (const char* folder : {"run", "state", "state/extensions"}) {
        fs::create_directory(dir / folder);
        fs::permissions(dir / folder, fs::perms::owner_all);
    }
    std::ofstream(dir / "run/hostosd.lock").close();
    fs::permissions(dir / "run/hostosd.lock", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::chown((dir / GetParam().path).c_str(), kOtherUser, kOtherUser), 0);
    testsupport::Process daemon(
        testsupport::binPath("hostosd"), {},
        {{"HOSTOS_RUNTIME_DIR", dir / "run"}, {"HOSTOS_STATE_DIR", dir / "state"}});
    const auto status = daemon.waitFor(10s);
    ASSERT_TRUE(status) << "the daemon started\n" << daemon.stderrText();
    EXPECT_TRUE(status->exitedWith(1));
    EXPECT_NE(daemon.stderrText().find(GetParam().logged), std::string::npos)
        << daemon.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Owners, ForeignFolders, testing::ValuesIn(kForeign),
                         [](const auto& p) { return std::string(p.param.name); });

// A connection the daemon does not serve is told why before it closes, and the platform's tools
// print that reason with the status's name; feedbridge keeps its one fixed error line and says
// nothing on standard error.
struct Scene {
    testsupport::Env env;  // the tools' environment
    Held held;             // what keeps the daemon from serving them
};
struct Refusal {
    const char* name;
    std::function<Scene(signingtest::TempDir&)> make;
    const char* says;  // after "cannot read the device list: 'stop' (1937010544): "
};
void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

// A daemon whose guard is the only one a few raw connections reach, each held until the tools ran.
Scene daemonWithHeld(testsupport::Env settings, std::size_t connections) {
    auto daemon = std::make_shared<testsupport::PrivateDaemon>(std::move(settings));
    // The handshake that found the daemon up counts until the daemon has seen it close.
    EXPECT_TRUE(daemon->waitForLog("closed: departed")) << daemon->log();
    auto raws = std::make_shared<std::vector<std::unique_ptr<Raw>>>();
    for (std::size_t i = 0; i < connections; ++i) {
        raws->push_back(std::make_unique<Raw>(daemon->socketPath()));
        if (!raws->back()->greeted()) break;
    }
    return {daemon->env(),
            std::make_shared<std::pair<decltype(daemon), decltype(raws)>>(daemon, raws)};
}

const Refusal kRefusals[] = {
    {"TheUsersConnectionCap",
     [](signingtest::TempDir&) {
         return daemonWithHeld({{"HOSTOS_MAX_CONNECTIONS_PER_USER", "2"}}, 2);
     },
     "the platform daemon serves at most 2 connections of one user at once, and uid "},
    {"TheDescriptorReserve",
     [](signingtest::TempDir&) {
         return daemonWithHeld({{"HOSTOS_MAX_DESCRIPTORS", "40"},
                                {"HOSTOS_DESCRIPTOR_RESERVE", "8"},
                                {"HOSTOS_MAX_DESCRIPTORS_PER_USER", "4096"}},
                               40);
     },
     "the platform daemon has no descriptor to spare for another connection (40 allowed, 8 kept"},
    {"TheUsersDescriptorBudget",
     [](signingtest::TempDir&) {
         return daemonWithHeld({{"HOSTOS_MAX_DESCRIPTORS_PER_USER", "16"}}, 5);
     },
     "the platform daemon holds 15 descriptors for uid "},
    {"ARuntimeFolderOthersMayWrite",
     [](signingtest::TempDir& dir) {
         std::filesystem::create_directory(dir / "run");
         ::chmod((dir / "run").c_str(), 0777);
         return Scene{{{"HOSTOS_RUNTIME_DIR", dir / "run"}}, nullptr};
     },
     "no platform daemon at "},
};

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AreNamedByTheToolsAndLeaveFeedbridgeItsLine) {
    signingtest::TempDir dir;
    const Scene scene = GetParam().make(dir);
    testsupport::Process cameras(testsupport::binPath("hostos-cameras"), {}, scene.env);
    ASSERT_TRUE(cameras.waitFor(15s));
    EXPECT_NE(cameras.stderrText().find(std::string("cannot read the device list: 'stop' "
                                                    "(1937010544): ") +
                                        GetParam().says),
              std::string::npos)
        << cameras.stderrText();
    testsupport::Process bridge(testsupport::binPath("feedbridge"), {"status"}, scene.env);
    const auto status = bridge.waitFor(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
    EXPECT_EQ(bridge.stdoutText(), "{\"error\":\"CAMERA_IO_ERROR\"}\n");
    EXPECT_EQ(bridge.stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(Guards, Refusals, testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// A daemon that, like any process of an ordinary user, cannot read what a non-dumpable process
// runs: it knows the hardened writer by the connection the platform opened while the writer still
// was dumpable, and tells the camera its signing identifier; a writer under a tracer has none.
struct Unreadable {
    const char* name;
    bool traced;
    bool identified;  // the camera hears the bridge's signing identifier
};
void PrintTo(const Unreadable& c, std::ostream* os) {
    *os << c.name;
}
const Unreadable kUnreadable[] = {
    {"HardenedWriter", false, true},
    {"HardenedWriterUnderATracer", true, false},
};

class UnreadablePeers : public testing::TestWithParam<Unreadable> {};

TEST_P(UnreadablePeers, AreKnownByTheConnectionOfTheirStart) {
    signingtest::TempDir dir;
    const std::string daemonProgram = dir / "hostosd-without-trace-privilege";
    {
        const auto [program, args] =
            testsupport::withoutTracePrivilege(testsupport::binPath("hostosd-test"));
        std::ofstream script(daemonProgram);
        script << "#!/bin/sh\nexec '" << program << "'";
        for (const auto& a : args) script << " '" << a << "'";
        script << "\n";
    }
    ::chmod(daemonProgram.c_str(), 0755);
    testsupport::PrivateDaemon daemon({}, daemonProgram);
    testsupport::ProcessOptions extensionOptions;
    extensionOptions.env = daemon.env();
    auto [extProgram, extArgs] =
        testsupport::withoutTracePrivilege(testsupport::binPath("hostos-test-extension"),
                                           {"--uid", std::string(orvane::CameraIdentifier)});
    extensionOptions.args = std::move(extArgs);
    testsupport::Process extension(extProgram, std::move(extensionOptions));
    ASSERT_TRUE(extension.waitForStdoutLine("ready", 10s)) << daemon.log();

    auto run = testsupport::withoutTracePrivilege(testsupport::binPath("feedbridge"), {"status"});
    if (GetParam().traced) {
        run.second.insert(run.second.begin(), {"-f", "-o", "/dev/null", "--", run.first});
        run.first = "/usr/bin/strace";
    }
    testsupport::Process bridge(run.first, run.second, daemon.env());
    ASSERT_TRUE(bridge.waitFor(10s));
    EXPECT_EQ(bridge.stdoutText(), "{\"installed\":true,\"writable\":true}\n") << daemon.log();
    const std::string signing =
        "signing=" + (GetParam().identified ? std::string(orvane::kBridgeSigningIdentifier)
                                            : std::string("none"));
    EXPECT_TRUE(extension.waitForOutput(
        [&](const std::string& out, const std::string&) {
            return out.find(signing) != std::string::npos;
        },
        10s))
        << extension.stdoutText() << daemon.log();
}

INSTANTIATE_TEST_SUITE_P(Daemons, UnreadablePeers, testing::ValuesIn(kUnreadable),
                         [](const auto& p) { return std::string(p.param.name); });

// A daemon that stops answering: a socket in the runtime folder that takes a connection and then
// never answers, or answers the handshake and nothing after it. A camera tool fails instead of
// hanging: within the call timeout (HOSTOS_CALL_TIMEOUT_MS) once its handshake was answered,
// within the handshake's own wait of 5 s otherwise.
struct SilentDaemon {
    const char* name;
    bool answersHandshake;
    std::chrono::milliseconds waits;  // what the tool waits at most
};
void PrintTo(const SilentDaemon& c, std::ostream* os) {
    *os << c.name;
}

constexpr auto kCallTimeout = 300ms;
const SilentDaemon kSilent[] = {
    {"AfterTheHandshake", true, kCallTimeout},
    {"FromTheStart", false, 5s},
};

class SilentDaemons : public testing::TestWithParam<SilentDaemon> {};

TEST_P(SilentDaemons, FailACameraToolsCallInsteadOfHangingIt) {
    signingtest::TempDir dir;
    ipc::UniqueFd listening = ipc::listenAt(dir / proto::kSocketName);
    ASSERT_TRUE(listening);
    const auto started = std::chrono::steady_clock::now();
    testsupport::Process tool(testsupport::binPath("hostos-cameras"), {},
                              {{"HOSTOS_RUNTIME_DIR", dir.path()},
                               {"HOSTOS_CALL_TIMEOUT_MS", std::to_string(kCallTimeout.count())}});
    pollfd p{listening.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the tool never connected";
    ipc::UniqueFd peer = ipc::acceptFrom(listening.get());
    ASSERT_TRUE(peer);
    if (GetParam().answersHandshake) {
        ipc::Message hello;
        pollfd q{peer.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&q, 1, 10'000), 1);
        ASSERT_EQ(ipc::receiveMessage(peer.get(), hello, true), ipc::IoResult::Ok);
        ASSERT_TRUE(proto::decode<proto::Hello>(hello));
        ASSERT_EQ(ipc::sendMessage(peer.get(), proto::encode(proto::HelloReply{}), false),
                  ipc::IoResult::Ok);
    }
    // Whatever else the tool sends, and any connection it opens again, stays unanswered.
    const auto status = tool.waitFor(GetParam().waits + 5s);
    ASSERT_TRUE(status) << "the tool still waits for the daemon";
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(status->exitedWith(1)) << tool.stderrText();
    EXPECT_NE(tool.stderrText().find("cannot read the device list"), std::string::npos)
        << tool.stderrText();
    EXPECT_GE(took, GetParam().waits) << "the tool did not wait for the answer";
}

INSTANTIATE_TEST_SUITE_P(Daemons, SilentDaemons, testing::ValuesIn(kSilent),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
