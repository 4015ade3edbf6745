// Local peers that try to take the camera away from everyone, against the real daemon, vcamext,
// feedbridge and hostos-read: each hostile peer does its worst with the daemon's limits made small,
// the writer and reader that were already served go on, new ones are served afterwards, and the
// daemon holds no more descriptors or memory than before.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

#include "CameraUnderTest.h"
#include "SigningWorld.h"
#include "hostos_ipc/Protocol.h"
#include "hostos_ipc/Socket.h"
#include "testsupport/CpuTime.h"
#include "testsupport/Paths.h"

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
class Raw {
  public:
    explicit Raw(const std::string& path) : fd_(ipc::connectTo(path)) {
        ipc::sendMessage(fd_.get(), proto::encode(proto::Hello{}), false);
        ipc::Message m;
        greeted_ = receive(m) && proto::decode<proto::HelloReply>(m);
    }
    bool greeted() const { return greeted_; }
    int fd() const { return fd_.get(); }
    ipc::IoResult send(const ipc::Message& m, bool nonBlocking = false) {
        return ipc::sendMessage(fd_.get(), m, nonBlocking);
    }
    bool receive(ipc::Message& m, int ms = 10'000) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        return ipc::receiveMessage(fd_.get(), m, true) == ipc::IoResult::Ok;
    }
    // The reply to `request` of type T, skipping events.
    template <class T>
    std::optional<T> replyTo(std::uint32_t request) {
        ipc::Message m;
        while (receive(m)) {
            if (auto r = proto::decode<T>(m); r && r->request == request) return r;
        }
        return std::nullopt;
    }

  private:
    ipc::UniqueFd fd_;
    bool greeted_ = false;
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
    {"IdleConnectionsUntilNoDescriptorIsLeft",
     {{"HOSTOS_MAX_DESCRIPTORS", "256"}},
     true,
     idleConnections},
    {"RequestsWhoseAnswersAreNeverRead",
     {{"HOSTOS_MAX_BACKLOG_BYTES", "1048576"}, {"HOSTOS_MAX_BACKLOG_TOTAL_BYTES", "8388608"}},
     true,
     unreadAnswers},
    {"AWriterWithItsStandardInputClosed", {}, false, closedStandardInput},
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

// ------------------------------------------------------------------------
// The daemon's own guards, against the daemon alone.

// An account that is not the test's: the one that owns nothing.
constexpr uid_t kOtherUser = 65534;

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
