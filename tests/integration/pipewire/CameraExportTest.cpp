// hostos-pipewire with real programs: a private PipeWire session, the platform daemon with vcamext,
// feedbridge writing numbered test pictures, and GStreamer's pipewiresrc reading the camera the way
// any Linux video application does.
#include <gtest/gtest.h>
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

#include "common/DeviceCatalog.h"
#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "contrib/framewriter/Pattern.h"
#include "pipewire/CameraSource.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/PrivatePipeWire.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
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
    std::vector<std::uint8_t> pixels(orvane::FrameBytes, 0);
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xff;
    return hex(orvane::framewriter::fnv1a64(pixels));
}

// The hash of each numbered test picture, by hash.
std::map<std::string, std::uint64_t> pictureHashes() {
    std::map<std::string, std::uint64_t> hashes;
    std::vector<std::uint8_t> pixels(orvane::FrameBytes);
    for (std::uint64_t n = kFirstPicture; n < kFirstPicture + kPictures; ++n) {
        orvane::framewriter::drawPattern(n, pixels);
        hashes[hex(orvane::framewriter::fnv1a64(pixels))] = n;
    }
    return hashes;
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
    void SetUp() override {
        pipewire_ = std::make_unique<testsupport::PrivatePipeWire>();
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
        ASSERT_TRUE(waitForExportLog("as PipeWire node " + node(), 1)) << exportLog();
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
    Process& consumer = shell("exec " + binPath("orvane-framewriter") + " --raw --hashes < " + fifo);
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
    ASSERT_TRUE(waitForExportLog("as PipeWire node " + node(), 2)) << exportLog();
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
    ASSERT_TRUE(waitForExportLog("as PipeWire node " + node(), 1)) << exportLog();
    Process& consumer = gst("num-buffers=5", "fakesink");
    const auto status = consumer.waitFor(30s);
    EXPECT_TRUE(status && status->exitedWith(0)) << consumer.stderrText() << exportLog();
}

}  // namespace
