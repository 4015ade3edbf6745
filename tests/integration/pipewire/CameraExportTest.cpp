// hostos-pipewire with real programs: a private PipeWire session, the platform daemon with vcamext,
// feedbridge writing numbered test pictures, and GStreamer's pipewiresrc reading the camera the way
// any Linux video application does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "frames/Pattern.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/PrivatePipeWire.h"
#include "testsupport/Process.h"
#include "tools/common/DeviceCatalog.h"
#include "tools/pipewire/CameraSource.h"
#include "tools/pipewire/PixelFormat.h"

namespace {

using namespace std::chrono_literals;
using hostos::tools::pipewire::PixelFormat;
using testsupport::binPath;
using testsupport::Env;
using testsupport::Process;

constexpr std::uint64_t kFirstPicture = 1000;
constexpr int kPictures = 30;

std::string hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

std::string blackHash() {
    std::vector<std::uint8_t> pixels(orvane::kFrameBytes, 0);
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xff;
    return hex(orvane::frames::fnv1a64(pixels));
}

// The hash of each numbered test picture, by hash.
std::map<std::string, std::uint64_t> pictureHashes() {
    std::map<std::string, std::uint64_t> hashes;
    std::vector<std::uint8_t> pixels(orvane::kFrameBytes);
    for (std::uint64_t n = kFirstPicture; n < kFirstPicture + kPictures; ++n) {
        orvane::frames::drawPattern(n, pixels);
        hashes[hex(orvane::frames::fnv1a64(pixels))] = n;
    }
    return hashes;
}

// A frame's hash for the tests below: libstdc++'s byte hash, fast also in sanitizer builds.
std::size_t frameHash(const std::vector<std::uint8_t>& frame) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

// The frames a consumer may see in `format`, by hash: the library's own conversion of each numbered
// test picture (its number) and of the camera's black (-1).
std::map<std::size_t, std::int64_t> convertedHashes(PixelFormat format) {
    using namespace hostos::tools::pipewire;
    std::map<std::size_t, std::int64_t> hashes;
    std::vector<std::uint8_t> pixels(orvane::kFrameBytes, 0);
    std::vector<std::uint8_t> out(
        frameLayout(format, orvane::kFrameWidth, orvane::kFrameHeight).size);
    const auto add = [&](std::int64_t n) {
        convertFrame(format, pixels.data(), orvane::kFrameBytesPerRow, orvane::kFrameWidth,
                     orvane::kFrameHeight, out.data());
        hashes[frameHash(out)] = n;
    };
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xff;
    add(-1);
    for (std::uint64_t n = kFirstPicture; n < kFirstPicture + kPictures; ++n) {
        orvane::frames::drawPattern(n, pixels);
        add(std::int64_t(n));
    }
    return hashes;
}

// The whole frames of `frameSize` bytes in a file that a consumer is still writing, each as the
// number `hashes` gives it (-1 black), or -2 when it is none of them. Each read() takes the frames
// added since the last, up to those the file held when it began.
class FrameFile {
  public:
    FrameFile(std::filesystem::path file, std::size_t frameSize,
              std::map<std::size_t, std::int64_t> hashes)
        : file_(std::move(file)), frame_(frameSize), hashes_(std::move(hashes)) {}

    const std::vector<std::int64_t>& read() {
        std::error_code ec;
        const std::size_t whole =
            std::size_t(std::filesystem::file_size(file_, ec)) / frame_.size();
        std::ifstream in(file_, std::ios::binary);
        in.seekg(std::streamoff(kinds_.size() * frame_.size()));
        while (!ec && kinds_.size() < whole &&
               in.read(reinterpret_cast<char*>(frame_.data()), std::streamsize(frame_.size()))) {
            const auto found = hashes_.find(frameHash(frame_));
            kinds_.push_back(found != hashes_.end() ? found->second : -2);
        }
        // The consumer writes a frame every 33 ms for as long as the test runs (a minute or more
        // on a slow machine): what was read gives its disk space back, the offsets stay.
        if (const int fd = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
            const off_t done = off_t(kinds_.size() * frame_.size()) & ~off_t(4095);
            if (done > 0) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, done);
            ::close(fd);
        }
        return kinds_;
    }

  private:
    const std::filesystem::path file_;
    std::vector<std::uint8_t> frame_;
    const std::map<std::size_t, std::int64_t> hashes_;
    std::vector<std::int64_t> kinds_;
};

std::size_t fileSize(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : std::size_t(size);
}

// The buffers a `fakesink silent=false` printed under gst-launch -v: presentation times in ns.
std::vector<std::int64_t> bufferTimes(const std::string& output) {
    static const std::regex chain(
        R"(chain +\*+ \(fakesink0:sink\) \(\d+ bytes, dts: [^,]+, pts: (\d+):(\d\d):(\d\d)\.(\d{9}))");
    std::vector<std::int64_t> times;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), chain);
         it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        times.push_back(((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) *
                            1'000'000'000 +
                        std::stoll(m[4]));
    }
    return times;
}

std::int64_t medianSpacing(std::vector<std::int64_t> times) {
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    if (gaps.empty()) return 0;
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
}

class CameraExport : public testing::Test {
  protected:
    // The PipeWire session the camera is exported to: headless unless a fixture says otherwise.
    virtual testsupport::PrivatePipeWireOptions session() const { return {}; }

    void SetUp() override {
        pipewire_ = std::make_unique<testsupport::PrivatePipeWire>(session());
        daemon_ = std::make_unique<testsupport::PrivateDaemon>(
            Env{{"HOSTOS_TRUST_ANCHORS", ORVANE_TEST_TRUST_ANCHORS}});
        daemon_->useInThisProcess();
        camera_ = std::make_unique<Process>(binPath("vcamext"), std::vector<std::string>{},
                                            daemon_->env());
        ASSERT_TRUE(testsupport::waitUntil([&] { return cameraDevice().has_value(); }, 10s))
            << "vcamext did not publish its camera: " << camera_->stderrText();
        dir_ = std::filesystem::temp_directory_path() /
               ("pipewire-export-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        startExport();
        ASSERT_TRUE(published(1)) << exportLog() << pipewire_->log();
    }
    void TearDown() override {
        consumers_.clear();
        export_.reset();
        camera_.reset();
        daemon_.reset();
        pipewire_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // hostos-pipewire, replacing the one running.
    void startExport() {
        export_.reset();
        export_ = std::make_unique<Process>(
            binPath("hostos-pipewire"),
            std::vector<std::string>{"--stats", (dir_ / "stats.json").string(), "--retry-ms",
                                     "100"},
            env());
    }

    Env env() const {
        Env e = daemon_->env();
        for (const auto& entry : pipewire_->env()) e.push_back(entry);
        return e;
    }
    static std::string node() {
        return hostos::tools::pipewire::nodeName(orvane::CameraIdentifier);
    }

    std::optional<hostos::tools::DeviceInfo> cameraDevice() const {
        std::vector<hostos::tools::DeviceInfo> devices;
        hostos::tools::listDevices(&devices);
        for (auto& d : devices) {
            if (d.uid == orvane::CameraIdentifier && d.firstSource() != nullptr) return d;
        }
        return std::nullopt;
    }
    // Yes while some client, here only the export, has the camera's output stream started.
    bool cameraRunning() const {
        const auto device = cameraDevice();
        return device && device->runningSomewhere.value_or(0) != 0;
    }

    std::string exportLog() const { return export_->stderrText(); }
    // Waits until the export's log holds `text` at least `times` times.
    bool waitForExportLog(const std::string& text, std::size_t times,
                          std::chrono::milliseconds bound = 10s) {
        return export_->waitForOutput(
            [&](const std::string&, const std::string& err) {
                std::size_t n = 0;
                for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
                    ++n;
                return n >= times;
            },
            bound);
    }

    // Waits until the export has published the camera's two nodes `times` times and the session
    // manager links streams to both.
    bool published(std::size_t times) {
        return waitForExportLog("as PipeWire node " + node() + " ", times) &&
               waitForExportLog("as PipeWire node " + node() + ".rgb ", times) &&
               pipewire_->waitForNode(node()) && pipewire_->waitForNode(node() + ".rgb");
    }

    // A shell command line with the daemon and PipeWire in its environment.
    Process& shell(const std::string& command) {
        consumers_.push_back(std::make_unique<Process>(
            "/bin/bash", std::vector<std::string>{"-o", "pipefail", "-c", command}, env()));
        return *consumers_.back();
    }
    // gst-launch-1.0 reading the camera's node as BGRA, as an application asks for a format:
    // pipewiresrc <properties> ! video/x-raw,format=BGRA ! <sink>.
    Process& gst(const std::string& properties, const std::string& sink,
                 const std::string& flags = "-q") {
        return shell("exec gst-launch-1.0 " + flags + " pipewiresrc target-object=" + node() + " " +
                     properties + " ! video/x-raw,format=BGRA ! " + sink);
    }
    // Links from the camera's node, as PipeWire shows them.
    int links() {
        Process list("/usr/bin/pw-link", {"--links", "--output"}, pipewire_->env());
        list.waitFor(10s);
        int n = 0;
        std::istringstream lines(list.stdoutText());
        bool ours = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(node() + ":", 0) == 0) {
                ours = true;
            } else if (line.find("|->") != std::string::npos) {
                n += ours ? 1 : 0;
            } else {
                ours = false;
            }
        }
        return n;
    }
    Process& writePictures(int fps) {
        return shell(binPath("orvane-framewriter") + " --pattern " + std::to_string(kPictures) +
                     " --first-sequence " + std::to_string(kFirstPicture) + " --fps " +
                     std::to_string(fps) + " | " + binPath("feedbridge") + " stream");
    }

    // pw-dump's objects.
    nlohmann::json pwDump() {
        Process dump("/usr/bin/pw-dump", {}, pipewire_->env());
        dump.waitFor(10s);
        return nlohmann::json::parse(dump.stdoutText(), nullptr, false);
    }
    static const nlohmann::json* findObject(const nlohmann::json& objects, const std::string& type,
                                            const std::string& key, const std::string& value) {
        for (const auto& o : objects) {
            if (o.value("type", "") != "PipeWire:Interface:" + type) continue;
            const auto& props = o["info"]["props"];
            if (props.is_object() && props.value(key, "") == value) return &o;
        }
        return nullptr;
    }

    void expectACameraDeviceForDesktopClients();

    std::unique_ptr<testsupport::PrivatePipeWire> pipewire_;
    std::unique_ptr<testsupport::PrivateDaemon> daemon_;
    std::unique_ptr<Process> camera_;
    std::unique_ptr<Process> export_;
    std::vector<std::unique_ptr<Process>> consumers_;
    std::filesystem::path dir_;
};

TEST_F(CameraExport, PipewiresrcSeesExactlyThePicturesFeedbridgeWrote) {
    EXPECT_FALSE(cameraRunning()) << "the export starts the camera before anyone streams it";
    // Every buffer pipewiresrc gets, hashed as it arrives. Through a FIFO rather than a shell
    // pipeline, so that both programs are this test's own children and end with it.
    const std::string fifo = (dir_ / "frames").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Process& consumer =
        shell("exec " + binPath("orvane-framewriter") + " --raw --hashes < " + fifo);
    Process& pipewiresrc = gst("", "filesink location=" + fifo);
    const std::string black = blackHash();
    ASSERT_TRUE(consumer.waitForOutput(
        [&](const std::string& out, const std::string&) { return out.find(black) != out.npos; },
        10s))
        << "no black frame reached pipewiresrc: " << pipewiresrc.stderrText() << exportLog();
    EXPECT_TRUE(cameraRunning());

    Process& writer = writePictures(30);
    const auto written = writer.waitFor(60s);
    ASSERT_TRUE(written && written->exitedWith(0)) << writer.stdoutText() << writer.stderrText();
    // Black again after the pictures: the camera's own freshness rule, seen through PipeWire.
    const auto pictures = pictureHashes();
    const auto kinds = [&] {
        std::vector<std::int64_t> seen;  // -1 black, -2 anything else, n picture n
        for (const std::string& line : consumer.stdoutLines()) {
            const std::string hash = line.substr(line.find(' ') + 1);
            const auto found = pictures.find(hash);
            seen.push_back(hash == black             ? -1
                           : found != pictures.end() ? std::int64_t(found->second)
                                                     : -2);
        }
        return seen;
    };
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto seen = kinds();
            const auto lastPicture =
                std::find_if(seen.rbegin(), seen.rend(), [](std::int64_t k) { return k >= 0; });
            return lastPicture != seen.rend() && lastPicture - seen.rbegin() >= 3;
        },
        10s))
        << "pipewiresrc did not see the pictures and black after them";
    const auto seen = kinds();
    std::set<std::int64_t> distinct;
    std::int64_t last = -1;
    for (const std::int64_t k : seen) {
        EXPECT_NE(k, -2) << "a frame that is neither black nor a written picture";
        if (k < 0) continue;
        EXPECT_GE(k, last) << "pictures out of order";
        last = k;
        distinct.insert(k);
    }
    EXPECT_EQ(seen.front(), -1);
    // How many of the pictures the consumer catches depends on this machine's speed: the camera
    // shows the latest one at each tick, and a frame that finds every PipeWire buffer held is
    // dropped by design. That is a figure for bench_pipewire, not a check.
    EXPECT_FALSE(distinct.empty()) << "no written picture reached pipewiresrc";
}

TEST_F(CameraExport, TwoConsumersAtOnceEachGetTheCamerasRate) {
    constexpr int kBuffers = 45;
    const std::string count = "num-buffers=" + std::to_string(kBuffers);
    Process& first = gst(count, "fakesink silent=false", "-v");
    Process& second = gst(count, "fakesink silent=false", "-v");
    for (Process* consumer : {&first, &second}) {
        const auto status = consumer->waitFor(30s);
        ASSERT_TRUE(status && status->exitedWith(0)) << consumer->stderrText() << exportLog();
        const auto times = bufferTimes(consumer->stdoutText());
        ASSERT_EQ(times.size(), std::size_t(kBuffers)) << consumer->stdoutText();
        // The buffers carry the camera's presentation times: 1/30 s apart.
        EXPECT_NEAR(double(medianSpacing(times)), 1e9 / 30, 1e6);
    }
    const auto stats = [&] {
        export_->kill(SIGTERM);
        export_->waitFor(10s);
        std::ifstream in(dir_ / "stats.json");
        return nlohmann::json::parse(in, nullptr, false);
    }();
    ASSERT_TRUE(stats.is_object()) << exportLog();
    // One reader of the camera for both consumers: PipeWire fans the frames out.
    EXPECT_EQ(stats["nodes"][node()]["starts"], 1) << stats.dump();
}

TEST_F(CameraExport, TheLastConsumerGoingStopsTheCamera) {
    Process& first = gst("", "fakesink");
    Process& second = gst("", "fakesink");
    ASSERT_TRUE(testsupport::waitUntil([&] { return links() == 2 && cameraRunning(); }, 10s))
        << first.stderrText() << second.stderrText() << exportLog();

    first.kill(SIGKILL);
    ASSERT_TRUE(testsupport::waitUntil([&] { return links() == 1; }, 10s));
    EXPECT_TRUE(cameraRunning()) << "the camera stopped while a consumer still streams it";
    EXPECT_EQ(exportLog().find("stopped"), std::string::npos) << exportLog();

    second.kill(SIGKILL);
    EXPECT_TRUE(waitForExportLog("no PipeWire consumer streams it", 1)) << exportLog();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !cameraRunning(); }, 10s));
}

TEST_F(CameraExport, AStalledConsumerNeverSlowsTheCamera) {
    // Takes one buffer, then holds it and every later one for far longer than the test runs.
    Process& stalled = gst("", "identity sleep-time=60000000 ! fakesink");
    ASSERT_TRUE(testsupport::waitUntil([&] { return cameraRunning(); }, 10s)) << exportLog();
    Process reader(binPath("hostos-read"),
                   {"--uid", std::string(orvane::CameraIdentifier), "--frames", "45", "--stats",
                    (dir_ / "reader.json").string()},
                   env());
    const auto status = reader.waitFor(30s);
    ASSERT_TRUE(status && status->exitedWith(0)) << reader.stderrText();
    std::ifstream in(dir_ / "reader.json");
    const auto summary = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(summary.is_object());
    EXPECT_EQ(summary["frames"], 45);
    EXPECT_NEAR(summary["intervalMs"]["median"].get<double>(), 1e3 / 30, 3) << summary.dump();
    EXPECT_TRUE(stalled.running());
    EXPECT_TRUE(cameraRunning());

    export_->kill(SIGTERM);
    ASSERT_TRUE(export_->waitFor(10s));
    std::ifstream statsFile(dir_ / "stats.json");
    const auto stats = nlohmann::json::parse(statsFile, nullptr, false);
    ASSERT_TRUE(stats.is_object()) << exportLog();
    EXPECT_GT(stats["nodes"][node()]["noBuffer"].get<int>(), 0) << stats.dump();
}

TEST_F(CameraExport, SurvivesPipeWireGoingAwayAndComingBack) {
    Process& before = gst("num-buffers=5", "fakesink");
    const auto first = before.waitFor(30s);
    ASSERT_TRUE(first && first->exitedWith(0)) << before.stderrText() << exportLog();

    pipewire_->stop();
    ASSERT_TRUE(waitForExportLog("lost PipeWire", 1)) << exportLog();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !cameraRunning(); }, 10s));
    // The camera keeps serving the platform's own readers meanwhile.
    Process reader(binPath("hostos-read"),
                   {"--uid", std::string(orvane::CameraIdentifier), "--frames", "5"}, env());
    const auto read = reader.waitFor(30s);
    EXPECT_TRUE(read && read->exitedWith(0)) << reader.stderrText();

    pipewire_->start();
    ASSERT_TRUE(published(2)) << exportLog() << pipewire_->log();
    // Found again under the same name.
    Process& after = gst("num-buffers=5", "fakesink");
    const auto second = after.waitFor(30s);
    EXPECT_TRUE(second && second->exitedWith(0)) << after.stderrText() << exportLog();
}

TEST_F(CameraExport, StartedWhilePipeWireIsAwayItPublishesWhenPipeWireComes) {
    pipewire_->stop();
    startExport();
    ASSERT_TRUE(waitForExportLog("no PipeWire daemon", 1)) << exportLog();
    pipewire_->start();
    ASSERT_TRUE(published(1)) << exportLog() << pipewire_->log();
    Process& consumer = gst("num-buffers=5", "fakesink");
    const auto status = consumer.waitFor(30s);
    EXPECT_TRUE(status && status->exitedWith(0)) << consumer.stderrText() << exportLog();
}

// Each offered format, read by pipewiresrc as raw frames: every frame is the library's conversion
// of black or of a written picture, and the pictures come in order.
struct FormatCase {
    const char* node;  // "" for the camera node, ".rgb" for the RGB node
    PixelFormat format;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << (c.node[0] != 0 ? "RGB node, " : "camera node, ")
         << hostos::tools::pipewire::formatName(c.format);
}

class CameraExportFormats : public CameraExport, public testing::WithParamInterface<FormatCase> {};

TEST_P(CameraExportFormats, PipewiresrcGetsTheWrittenPicturesConverted) {
    const auto [suffix, format] = GetParam();
    const std::size_t frameSize =
        hostos::tools::pipewire::frameLayout(format, orvane::kFrameWidth, orvane::kFrameHeight)
            .size;
    const auto file = dir_ / "frames.raw";
    Process& consumer =
        shell("exec gst-launch-1.0 -q pipewiresrc target-object=" + node() + suffix +
              " ! video/x-raw,format=" + hostos::tools::pipewire::formatName(format) +
              " ! filesink buffer-mode=unbuffered location=" + file.string());
    ASSERT_TRUE(testsupport::waitUntil([&] { return fileSize(file) >= frameSize; }, 10s))
        << consumer.stderrText() << exportLog();
    EXPECT_TRUE(
        waitForExportLog(std::string("streams ") + hostos::tools::pipewire::formatName(format), 1))
        << exportLog();

    FrameFile frames(file, frameSize, convertedHashes(format));
    Process& writer = writePictures(30);
    // Read while the writer writes, so that the file gives back what was read.
    testsupport::waitUntil(
        [&] {
            frames.read();
            return !writer.running();
        },
        60s);
    const auto written = writer.waitFor(1s);
    ASSERT_TRUE(written && written->exitedWith(0)) << writer.stdoutText() << writer.stderrText();
    // Black again after the pictures.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto& seen = frames.read();
            const auto lastPicture =
                std::find_if(seen.rbegin(), seen.rend(), [](std::int64_t k) { return k >= 0; });
            return lastPicture != seen.rend() && lastPicture - seen.rbegin() >= 3;
        },
        10s))
        << "pipewiresrc did not see the pictures and black after them";
    consumer.kill(SIGKILL);
    consumer.waitFor(10s);

    const auto seen = frames.read();
    std::int64_t last = -1;
    for (const std::int64_t k : seen) {
        EXPECT_NE(k, -2) << "a frame that is neither black nor a written picture, converted";
        if (k < 0) continue;
        EXPECT_GE(k, last) << "pictures out of order";
        last = k;
    }
    EXPECT_EQ(seen.front(), -1);
}

INSTANTIATE_TEST_SUITE_P(EachFormat, CameraExportFormats,
                         testing::Values(FormatCase{"", PixelFormat::I420},
                                         FormatCase{"", PixelFormat::NV12},
                                         FormatCase{"", PixelFormat::YUY2},
                                         FormatCase{".rgb", PixelFormat::BGRx}),
                         [](const testing::TestParamInfo<FormatCase>& param) {
                             return std::string(param.param.node[0] != 0 ? "rgb_" : "camera_") +
                                    hostos::tools::pipewire::formatName(param.param.format);
                         });

// A browser takes I420, NV12, YUY2 and BGRA, not BGRx. Whatever other programs hold, one that
// comes later asking only for those formats is served, and so are programs wanting BGRx.
TEST_F(CameraExport, ABrowserIsNeverHandedAFormatItRefuses) {
    const std::string browserCaps = "'video/x-raw,format=(string){I420,NV12,YUY2,BGRA}'";
    const auto run = [&](const std::string& target, const std::string& caps) -> Process& {
        return shell("exec gst-launch-1.0 -q pipewiresrc target-object=" + target + " ! " + caps +
                     " ! fakesink");
    };
    // The camera node never offers BGRx, so nobody can lock browsers out with it.
    const auto offered = [&](const std::string& name) {
        std::vector<std::string> formats;
        const auto objects = pwDump();
        if (const auto* n = findObject(objects, "Node", "node.name", name)) {
            for (const auto& f :
                 (*n)["info"]["params"].value("EnumFormat", nlohmann::json::array())) {
                formats.push_back(f.value("format", "?") + " " +
                                  std::to_string(f["size"].value("width", 0)) + "x" +
                                  std::to_string(f["size"].value("height", 0)));
            }
        }
        return formats;
    };
    EXPECT_EQ(offered(node()), (std::vector<std::string>{"I420 1280x720", "NV12 1280x720",
                                                         "YUY2 1280x720", "BGRA 1280x720"}));
    EXPECT_EQ(offered(node() + ".rgb"),
              (std::vector<std::string>{"BGRA 1280x720", "BGRx 1280x720"}));

    // Programs hold both nodes, in BGRA and in BGRx ...
    Process& bgra = run(node(), "video/x-raw,format=BGRA");
    Process& bgrx = run(node() + ".rgb", "video/x-raw,format=BGRx");
    ASSERT_TRUE(waitForExportLog("\"Orvane Camera\" streams BGRA", 1)) << exportLog();
    ASSERT_TRUE(waitForExportLog("\"Orvane Camera (RGB)\" streams BGRx", 1)) << exportLog();
    // ... and a browser's formats still get frames from the camera node, as does another BGRx
    // program from the RGB node.
    Process& browser = shell("exec gst-launch-1.0 -q pipewiresrc target-object=" + node() +
                             " num-buffers=5 ! " + browserCaps + " ! fakesink");
    Process& second = shell("exec gst-launch-1.0 -q pipewiresrc target-object=" + node() +
                            ".rgb num-buffers=5 ! video/x-raw,format=BGRx ! fakesink");
    for (Process* p : {&browser, &second}) {
        const auto done = p->waitFor(30s);
        EXPECT_TRUE(done && done->exitedWith(0)) << p->stderrText() << exportLog();
    }
    EXPECT_TRUE(bgra.running());
    EXPECT_TRUE(bgrx.running());
}

// A consumer asking for a format its node does not offer has its stream ended with a negotiation
// error instead of waiting for ever, unlinked; the export says which consumer; the node goes on
// serving others. The consumer is a plain pw_stream (pw-stream-probe): gst-launch 1.22's
// pipewiresrc (PipeWire 0.3.65) prints such an error, but its pipeline may then hang in its wait
// for a stream start, depending on when it looks.
TEST_F(CameraExport, AConsumerAskingAFormatTheNodeLacksGetsANegotiationError) {
    struct Case {
        const char* node;  // suffix of the camera's node name
        const char* format;
        const char* description;
    };
    for (const Case c :
         {Case{"", "RGB", "Orvane Camera"}, Case{".rgb", "I420", "Orvane Camera (RGB)"}}) {
        SCOPED_TRACE(c.format);
        const std::string consumer = std::string("orvane-refused-") + c.format;
        Process refused(binPath("pw-stream-probe"), {node() + c.node, c.format, consumer}, env());
        const auto status = refused.waitFor(30s);
        ASSERT_TRUE(status) << "the consumer still waits: " << exportLog();
        EXPECT_TRUE(status->exitedWith(2)) << refused.stdoutText() << refused.stderrText();
        EXPECT_NE(refused.stdoutText().find(std::string("error: not negotiated: \"") +
                                            c.description + "\" offers "),
                  std::string::npos)
            << refused.stdoutText();
        EXPECT_TRUE(waitForExportLog("(" + consumer + ") takes none of that", 1)) << exportLog();

        Process served(binPath("pw-stream-probe"), {node() + c.node, "BGRA", "orvane-served"},
                       env());
        const auto done = served.waitFor(30s);
        EXPECT_TRUE(done && done->exitedWith(0))
            << served.stdoutText() << served.stderrText() << exportLog();
    }
}

// The camera as desktop programs and session managers see it: a Video/Device with the camera's
// nodes, listed by wpctl and GStreamer's device monitor, under names that survive republishing;
// in the headless session and in a desktop's alike.
class CameraExportOnADesktop : public CameraExport {
  protected:
    testsupport::PrivatePipeWireOptions session() const override { return {.desktop = true}; }
};

TEST_F(CameraExport, IsACameraDeviceForDesktopClients) {
    expectACameraDeviceForDesktopClients();
}

TEST_F(CameraExportOnADesktop, IsACameraDeviceForDesktopClients) {
    expectACameraDeviceForDesktopClients();
}

void CameraExport::expectACameraDeviceForDesktopClients() {
    const std::string uid(orvane::CameraIdentifier);
    const std::string device = hostos::tools::pipewire::deviceName(uid);
    const auto identity = [&] {
        const auto objects = pwDump();
        const auto* d = findObject(objects, "Device", "device.name", device);
        const auto* camera = findObject(objects, "Node", "node.name", node());
        const auto* rgb = findObject(objects, "Node", "node.name", node() + ".rgb");
        EXPECT_TRUE(d && camera && rgb) << objects.dump(1);
        if (!d || !camera || !rgb) return std::vector<std::string>{};
        const auto& dp = (*d)["info"]["props"];
        EXPECT_EQ(dp.value("media.class", ""), "Video/Device");
        EXPECT_EQ(dp.value("device.api", ""), "hostos");
        EXPECT_EQ(dp.value("device.description", ""), "Orvane Camera");
        EXPECT_EQ(dp.value("api.hostos.uid", ""), uid);
        const auto& cp = (*camera)["info"]["props"];
        const auto& rp = (*rgb)["info"]["props"];
        for (const auto* p : {&cp, &rp}) {
            EXPECT_EQ((*p)["device.id"], (*d)["id"]) << "a node outside the camera's device";
            EXPECT_EQ(p->value("media.class", ""), "Video/Source");
            EXPECT_EQ(p->value("device.api", ""), "hostos");
        }
        EXPECT_EQ(cp.value("media.role", ""), "Camera");
        EXPECT_FALSE(rp.contains("media.role")) << "browsers would list the RGB node as a camera";
        EXPECT_EQ(cp.value("node.description", ""), "Orvane Camera");
        EXPECT_EQ(rp.value("node.description", ""), "Orvane Camera (RGB)");
        EXPECT_GT(cp.value("priority.session", 0), rp.value("priority.session", 0));
        return std::vector<std::string>{dp.value("object.path", ""), cp.value("object.path", ""),
                                        rp.value("object.path", "")};
    };
    const auto before = identity();
    EXPECT_EQ(before, (std::vector<std::string>{"hostos:" + uid, "hostos:" + uid,
                                                "hostos:" + uid + ":rgb"}));

    Process wpctl("/usr/bin/wpctl", {"status"}, pipewire_->env());
    ASSERT_TRUE(wpctl.waitFor(10s));
    const std::string status = wpctl.stdoutText();
    const auto video = status.find("Video\n");
    ASSERT_NE(video, std::string::npos) << status;
    const std::string devices = status.substr(video, status.find("Sinks:", video) - video);
    EXPECT_NE(devices.find("Orvane Camera"), std::string::npos) << status;
    EXPECT_NE(devices.find("[hostos]"), std::string::npos) << status;

    Process monitor("/usr/bin/gst-device-monitor-1.0", {"Video/Source"}, pipewire_->env());
    ASSERT_TRUE(monitor.waitFor(20s)) << "gst-device-monitor-1.0 did not end";
    const std::string listed = monitor.stdoutText();
    const auto entry = listed.find("name  : Orvane Camera\n");
    ASSERT_NE(entry, std::string::npos) << listed;
    const std::string camera = listed.substr(entry, listed.find("Device found", entry) - entry);
    EXPECT_NE(camera.find("class : Video/Source"), std::string::npos) << camera;
    for (const char* format : {"I420", "NV12", "YUY2", "BGRA"}) {
        EXPECT_NE(camera.find(std::string("format=") + format +
                              ", width=1280, height=720, "
                              "framerate=30/1"),
                  std::string::npos)
            << camera;
    }
    EXPECT_NE(camera.find("node.name = " + node() + "\n"), std::string::npos) << camera;

    // Published again by a new export: the same names and paths.
    startExport();
    ASSERT_TRUE(published(1)) << exportLog();
    EXPECT_EQ(identity(), before);
}

// A V4L2 program under PipeWire's V4L2 layer: ffmpeg opens /dev/video0, which is the default
// video source, the camera node, and reads its first format, I420: the camera's black, converted.
TEST_F(CameraExport, FfmpegReadsTheCameraThroughPwV4l2) {
    const auto file = dir_ / "v4l2.yuv";
    Process& ffmpeg = shell(
        "exec pw-v4l2 ffmpeg -nostdin -hide_banner -loglevel error -f v4l2 "
        "-i /dev/video0 -frames:v 3 -f rawvideo -y " +
        file.string());
    const auto status = ffmpeg.waitFor(30s);
    ASSERT_TRUE(status && status->exitedWith(0)) << ffmpeg.stderrText() << exportLog();
    EXPECT_TRUE(waitForExportLog("\"Orvane Camera\" streams I420", 1)) << exportLog();
    const std::size_t frameSize = hostos::tools::pipewire::frameLayout(
                                      PixelFormat::I420, orvane::kFrameWidth, orvane::kFrameHeight)
                                      .size;
    ASSERT_EQ(fileSize(file), 3 * frameSize);
    EXPECT_EQ(FrameFile(file, frameSize, convertedHashes(PixelFormat::I420)).read(),
              (std::vector<std::int64_t>{-1, -1, -1}));
}

}  // namespace
