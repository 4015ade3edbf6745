// vcamext as a real service against a private daemon: what the camera list shows, what a reader
// receives, and that a reader killed without stopping leaves no frame clock running.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Identifiers.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::binPath;
using testsupport::Process;

// Wake-ups of a process: voluntary context switches summed over its threads. A thread sleeping in
// its event loop adds one each time something (a timer, a message) wakes it.
std::uint64_t wakeups(pid_t pid) {
    std::uint64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

std::uint64_t wakeupsDuring(pid_t pid, std::chrono::milliseconds window) {
    const std::uint64_t before = wakeups(pid);
    std::this_thread::sleep_for(window);  // a measuring window, not a wait for an event
    return wakeups(pid) - before;
}

std::vector<json> jsonLines(const std::string& path) {
    std::vector<json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
    }
    return lines;
}

class Vcamext : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = daemon_.runtimeDir();
        extension_ = std::make_unique<Process>(binPath("vcamext"), std::vector<std::string>{},
                                               daemon_.env());
        ASSERT_TRUE(testsupport::waitUntil([&] { return camera().has_value(); }, 10s))
            << "the camera never appeared; daemon log:\n"
            << daemon_.log();
    }

    void TearDown() override {
        ASSERT_TRUE(extension_->running()) << "vcamext ended early";
        extension_->kill(SIGTERM);
        extension_->waitFor(5s);
        // The service writes nothing of its own anywhere.
        EXPECT_EQ(extension_->stdoutText(), "");
        EXPECT_EQ(extension_->stderrText(), "");
    }

    // The camera as the platform's camera list shows it, or none.
    std::optional<json> camera() {
        Process list(binPath("hostos-cameras"), {"--json"}, daemon_.env());
        const auto status = list.waitFor(10s);
        if (!status || !status->exitedWith(0)) return std::nullopt;
        const json parsed = json::parse(list.stdoutText(), nullptr, false);
        if (!parsed.is_object() || !parsed.contains("devices")) return std::nullopt;
        for (const auto& device : parsed["devices"]) {
            if (device.value("uid", "") == orvane::CameraIdentifier) return device;
        }
        return std::nullopt;
    }

    std::unique_ptr<Process> startReader(std::vector<std::string> extra) {
        std::vector<std::string> args{"--uid", std::string(orvane::CameraIdentifier), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Process>(binPath("hostos-read"), args, daemon_.env());
    }

    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    testsupport::PrivateDaemon daemon_;
    std::string dir_;
    std::unique_ptr<Process> extension_;
};

TEST_F(Vcamext, TheCameraListShowsTheDeviceAndItsTwoStreams) {
    const json device = *camera();
    EXPECT_EQ(device["name"], "Orvane Camera");
    EXPECT_EQ(device["manufacturer"], "Orvane");
    EXPECT_EQ(device["model"], "Orvane Camera");
    EXPECT_EQ(device["transportType"], "virt");
    ASSERT_EQ(device["streams"].size(), 2u);
    json output, sink;
    for (const auto& stream : device["streams"]) {
        (stream["name"] == "Orvane Camera" ? output : sink) = stream;
    }
    EXPECT_EQ(output["direction"], "source");
    EXPECT_EQ(sink["name"], "Orvane Input");
    EXPECT_EQ(sink["direction"], "sink");
    for (const json& stream : {output, sink}) {
        SCOPED_TRACE(stream.dump());
        EXPECT_EQ(stream["format"]["pixelFormat"], "BGRA");
        EXPECT_EQ(stream["format"]["width"], 1280);
        EXPECT_EQ(stream["format"]["height"], 720);
        EXPECT_EQ(stream["frameDuration"]["value"], 1);
        EXPECT_EQ(stream["frameDuration"]["timescale"], 30);
    }
}

TEST_F(Vcamext, AReaderReceivesBlackFramesAtAbout30PerSecond) {
    const std::string log = file("frames.jsonl");
    const std::string statsPath = file("stats.json");
    auto reader = startReader({"--frames", "30", "--log", log, "--stats", statsPath});
    const auto status = reader->waitFor(30s);
    ASSERT_TRUE(status && status->exitedWith(0)) << reader->stderrText();

    // The reader received 30 frames. Its writer thread logs each one unless it fell more than 8
    // frames behind, which depends on this machine's speed (a sanitizer build hashes slowly); it
    // then counts the ones it dropped. Every frame received is logged or counted.
    std::ifstream statsFile(statsPath);
    const json stats = json::parse(statsFile, nullptr, false);
    ASSERT_TRUE(stats.is_object()) << "no statistics in " << statsPath;
    EXPECT_EQ(stats.value("frames", 0), 30);
    const auto frames = jsonLines(log);
    EXPECT_EQ(frames.size(), stats.value("written", 0u));
    EXPECT_EQ(frames.size() + stats.value("droppedByWriter", 0u), 30u) << stats.dump();
    ASSERT_GE(frames.size(), 2u);
    std::vector<std::int64_t> spacing;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const json& frame = frames[i];
        ASSERT_EQ(frame.value("width", 0), 1280) << frame.dump();
        ASSERT_EQ(frame.value("height", 0), 720) << frame.dump();
        ASSERT_EQ(frame["solid"], "000000ff") << frame.dump();  // B, G, R, A = 0, 0, 0, 255
        if (i == 0) continue;
        const std::int64_t steps =
            frame["frame"].get<std::int64_t>() - frames[i - 1]["frame"].get<std::int64_t>();
        ASSERT_GT(steps, 0) << "frames logged out of order: " << frame.dump();
        spacing.push_back(
            (frame["pts"].get<std::int64_t>() - frames[i - 1]["pts"].get<std::int64_t>()) / steps);
    }
    // The pictures carry the frame clock's own time stamps, so their spacing shows the 30 Hz clock
    // however busy this machine is; the median ignores a late tick or a frame the reader dropped.
    std::sort(spacing.begin(), spacing.end());
    const std::int64_t median = spacing[spacing.size() / 2];
    EXPECT_GT(median, 30'000'000) << "median spacing " << median << " ns";
    EXPECT_LT(median, 37'000'000) << "median spacing " << median << " ns";
}

TEST_F(Vcamext, AReaderKilledWithoutStoppingLeavesNoFrameClockRunning) {
    const pid_t service = extension_->pid();
    const std::uint64_t idle = wakeupsDuring(service, 1000ms);

    const std::string log = file("killed.jsonl");
    auto reader = startReader({"--seconds", "60", "--log", log});
    ASSERT_TRUE(testsupport::waitUntil([&] { return jsonLines(log).size() >= 3; }, 10s));
    const std::uint64_t reading = wakeupsDuring(service, 1000ms);
    // The running clock wakes the service about 30 times a second.
    EXPECT_GE(reading, idle + 20) << "idle " << idle << ", reading " << reading;

    reader->kill(SIGKILL);
    ASSERT_TRUE(reader->waitFor(5s));
    // The daemon stops the dead reader's start; the camera is then in use nowhere.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto device = camera();
            return device && (*device)["runningSomewhere"] == false;
        },
        10s));
    const std::uint64_t after = wakeupsDuring(service, 1000ms);
    EXPECT_LE(after, idle + 5) << "idle " << idle << ", after the kill " << after;

    // The reader count went back to zero, not below: a new reader gets frames at once.
    const std::string again = file("again.jsonl");
    auto next = startReader({"--frames", "5", "--log", again});
    const auto status = next->waitFor(20s);
    ASSERT_TRUE(status && status->exitedWith(0)) << next->stderrText();
    EXPECT_EQ(jsonLines(again).size(), 5u);
}

}  // namespace
