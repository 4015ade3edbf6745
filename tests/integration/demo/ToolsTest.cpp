// hostos-cameras and hostos-read as real processes against a private daemon and the platform's
// test extension, whose source stream sends numbered pictures: frame n has every byte n & 0xff
// except its first eight, which hold n. The extension runs with padded pixel rows.
#include <gtest/gtest.h>
#include <png.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::binPath;
using testsupport::Process;

// Runs the two command-line tools as child processes and judges them by exit status, printed text
// and the files they leave. The fixture brings up a private daemon, then an extension with two
// devices, and waits until that extension is ready; the tests start a tool only after that. The
// raw pictures serve as the reference against which the snapshots are compared. The last test does
// without the fixture, since it needs a place where no daemon runs. The size constants must agree
// with the size passed to the extension: 64 x 48 x 4 gives 12288 bytes a picture.
constexpr std::size_t kWidth = 64, kHeight = 48, kPictureBytes = kWidth * kHeight * 4;

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The number a frame of the test extension carries, or none when its bytes are not that pattern
// (padding bytes in the output would break it).
std::optional<std::uint64_t> patternNumber(const std::uint8_t* frame) {
    std::uint64_t n = 0;
    // Copied rather than read through a cast pointer, because the frame lies in a character buffer
    // with no promised alignment for a 64-bit integer.
    std::memcpy(&n, frame, sizeof n);
    // Starts behind the eight number bytes. For n = 258 (0x102) each remaining byte must be 2, so
    // one stray byte is enough to reject the picture.
    for (std::size_t i = sizeof n; i < kPictureBytes; ++i) {
        if (frame[i] != std::uint8_t(n & 0xff)) return std::nullopt;
    }
    return n;
}

class Tools : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's files.
        // Tests within one process share the path, so each must remove it when done.
        dir_ = std::filesystem::temp_directory_path() / ("tools-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // Only this copy gets the padding setting. The tools are started with the daemon's plain
        // environment and have to learn the row length from the frames.
        testsupport::Env env = daemon_.env();
        env.emplace_back("HOSTOS_PIXEL_ROW_PADDING", "40");
        // Device 1 is counted from one: first.cam loses its sink while second.cam keeps both
        // streams, which the listing test relies on.
        extension_ = std::make_unique<Process>(
            binPath("hostos-test-extension"),
            std::vector<std::string>{"--uid", "first.cam", "--uid", "second.cam",
                                     "--no-sink-device", "1", "--size", "64x48", "--model", "M-2"},
            env);
        // A tool started before this line appears could find no devices. A failed assertion here
        // also keeps the test body from running.
        ASSERT_TRUE(extension_->waitForStdoutLine("ready", 10s)) << extension_->stderrText();
    }
    // Runs before the members are destroyed, so the daemon and the extension objects still exist
    // at this point.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The first element names the program and the rest are its arguments, so the list must not be
    // empty.
    Process run(std::vector<std::string> args) {
        return Process(binPath(args.front()),
                       std::vector<std::string>(args.begin() + 1, args.end()), daemon_.env());
    }
    // With pipefail a failing reader on the left of a pipe decides the status; otherwise only the
    // last command, such as head, would count.
    Process shell(const std::string& command) {
        return Process("/bin/bash", {"-o", "pipefail", "-c", command}, daemon_.env());
    }

    // Declared before the extension, so it is constructed first and destroyed after it.
    testsupport::PrivateDaemon daemon_;
    std::unique_ptr<Process> extension_;
    std::filesystem::path dir_;
};

TEST_F(Tools, CamerasListsEveryDeviceWithItsPropertiesAndStreams) {
    Process cameras = run({"hostos-cameras", "--json"});
    ASSERT_TRUE(cameras.waitFor(10s).value_or(testsupport::ExitStatus{}).exitedWith(0))
        << cameras.stderrText();
    const auto devices = nlohmann::json::parse(cameras.stdoutText())["devices"];
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["uid"], "first.cam");
    EXPECT_EQ(devices[0]["name"], "Test Device first.cam");
    EXPECT_EQ(devices[0]["manufacturer"], "Hostos Test Manufacturer");
    EXPECT_EQ(devices[0]["model"], "M-2");
    EXPECT_EQ(devices[0]["transportType"], "virt");
    ASSERT_EQ(devices[0]["streams"].size(), 1u);  // no sink on the first device
    const auto streams = devices[1]["streams"];
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]["direction"], "source");
    EXPECT_EQ(streams[0]["scope"], "input");
    EXPECT_EQ(streams[0]["name"], "Test Output");
    // Compares the whole object, so an additional or missing key fails as well as a wrong value.
    EXPECT_EQ(streams[0]["format"],
              (nlohmann::json{{"pixelFormat", "BGRA"}, {"width", 64}, {"height", 48}}));
    EXPECT_EQ(streams[0]["frameDuration"], (nlohmann::json{{"value", 1}, {"timescale", 30}}));
    EXPECT_EQ(streams[1]["direction"], "sink");
    EXPECT_EQ(streams[1]["scope"], "output");

    Process text = run({"hostos-cameras"});
    ASSERT_TRUE(text.waitFor(10s).value_or(testsupport::ExitStatus{}).exitedWith(0));
    EXPECT_NE(text.stdoutText().find("\"Test Output\" source, BGRA 64x48, frame duration 1/30 s"),
              std::string::npos)
        << text.stdoutText();
}

TEST_F(Tools, ReadWritesUnpaddedRawFramesSnapshotsLogAndStats) {
    // exec puts the reader in the shell's place, so the status is the reader's own. The paths go
    // into the command unquoted and must therefore contain no spaces.
    Process reader =
        shell("exec " + binPath("hostos-read") + " --uid second.cam --raw --frames 5 --png-dir " +
              (dir_ / "png").string() + " --png-at 1,3 --log " + (dir_ / "log").string() +
              " --stats " + (dir_ / "stats.json").string() + " > " + (dir_ / "raw").string());
    const auto status = reader.waitFor(20s);
    ASSERT_TRUE(status && status->exitedWith(0)) << reader.stderrText();

    const std::string raw = slurp(dir_ / "raw");
    // Five pictures make 61440 bytes. Row padding left in the output would make the file longer,
    // and the check also keeps frame(0) to frame(4) within the buffer.
    ASSERT_EQ(raw.size(), 5 * kPictureBytes);
    const auto frame = [&](std::size_t i) {
        return reinterpret_cast<const std::uint8_t*>(raw.data()) + i * kPictureBytes;
    };
    std::optional<std::uint64_t> previous;
    for (std::size_t i = 0; i < 5; ++i) {
        const auto n = patternNumber(frame(i));
        ASSERT_TRUE(n) << "frame " << i << " is not a picture of the test extension";
        // Numbers must rise but need not be consecutive: 7 then 9 passes, while a repeated picture
        // fails.
        if (previous) {
            EXPECT_GT(*n, *previous);
        }
        previous = n;
    }

    // Snapshots decode to the same bytes as the raw frames of their index.
    for (const std::size_t i : {1u, 3u}) {
        // libpng's simplified interface expects a zeroed structure with the version set before
        // reading begins.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        char name[32];
        // Index 1 gives frame-000001.png, the index being counted from zero as in the raw file.
        std::snprintf(name, sizeof name, "frame-%06zu.png", i);
        ASSERT_TRUE(png_image_begin_read_from_file(&image, (dir_ / "png" / name).c_str())) << name;
        // Must come after the header is read, which fills in the file's own format, and before the
        // buffer is sized, since PNG_IMAGE_SIZE depends on it.
        image.format = PNG_FORMAT_BGRA;
        std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
        // A row stride of 0 means tightly packed rows, the same layout as the raw output.
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
        ASSERT_EQ(pixels.size(), kPictureBytes);
        EXPECT_EQ(std::memcmp(pixels.data(), frame(i), kPictureBytes), 0) << name;
    }
    // Exactly the two requested indices were saved and nothing else.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "png"), {}), 2);

    std::ifstream log(dir_ / "log");
    std::size_t lines = 0;
    // The counter doubles as the expected frame index, so a skipped or reordered entry fails at
    // once.
    for (std::string line; std::getline(log, line); ++lines) {
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j["frame"], lines);
        EXPECT_EQ(j["width"], 64);
        EXPECT_GE(j["arrival"].get<std::int64_t>(), j["pts"].get<std::int64_t>());
    }
    // Catches a missing or empty log, for which the loop above would check nothing.
    EXPECT_EQ(lines, 5u);
    const auto stats = nlohmann::json::parse(slurp(dir_ / "stats.json"));
    EXPECT_EQ(stats["frames"], 5);
    EXPECT_EQ(stats["written"], 5);
    EXPECT_EQ(stats["device"]["uid"], "second.cam");
    // Only the presence of the figures is checked, because their values depend on how busy the
    // machine is.
    for (const char* key : {"intervalMs", "tickLatenessMs", "latencyMs"}) {
        EXPECT_TRUE(stats[key].contains("median") && stats[key].contains("p99") &&
                    stats[key].contains("max"))
            << key;
    }
}

TEST_F(Tools, ReadEndsCleanlyOnASignalAndWhenItsConsumerLeaves) {
    // A consumer that takes one Y4M frame and goes: the reader notices and ends with 0.
    Process piped = shell(binPath("hostos-read") + " --y4m --quiet | head -c 20000 > /dev/null");
    const auto pipedStatus = piped.waitFor(20s);
    ASSERT_TRUE(pipedStatus && pipedStatus->exitedWith(0)) << piped.stderrText();

    Process reader = run({"hostos-read", "--uid", "first.cam"});
    // Waits until the reader reports that it is reading, so that the signal hits a running stream
    // and not a program still starting up.
    ASSERT_TRUE(reader.waitForOutput(
        [](const std::string&, const std::string& err) {
            return err.find("reading") != std::string::npos;
        },
        10s));
    reader.kill(SIGTERM);
    const auto status = reader.waitFor(10s);
    // A normal exit with 0 is required; death by the signal itself would not satisfy this.
    ASSERT_TRUE(status && status->exitedWith(0)) << reader.stderrText();
    EXPECT_NE(reader.stderrText().find("stopped by signal"), std::string::npos)
        << reader.stderrText();
}

TEST_F(Tools, ReadExplainsWhatItCannotRead) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    // Status 1 stands for a camera that was not found, 64 for arguments that contradict each
    // other.
    const std::vector<Case> cases = {
        {{"--uid", "missing.cam"}, 1, "no camera device with uid missing.cam"},
        {{"--name", "Nobody"}, 1, "no camera device named \"Nobody\""},
        {{"--raw", "--y4m"}, 64, "exclude each other"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"hostos-read"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process reader = run(args);
        const auto status = reader.waitFor(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(c.code)) << c.message;
        EXPECT_NE(reader.stderrText().find(c.message), std::string::npos) << reader.stderrText();
    }
    // The camera goes away while it is read: the reader says so and fails.
    Process reader = run({"hostos-read", "--uid", "second.cam"});
    ASSERT_TRUE(reader.waitForOutput(
        [](const std::string&, const std::string& err) {
            return err.find("reading") != std::string::npos;
        },
        10s));
    // SIGKILL cannot be caught, so the extension has no chance to announce its end and the reader
    // must learn of it otherwise.
    extension_->kill(SIGKILL);
    const auto status = reader.waitFor(10s);
    ASSERT_TRUE(status && status->exitedWith(1)) << reader.stderrText();
    EXPECT_NE(reader.stderrText().find("the camera went away"), std::string::npos)
        << reader.stderrText();
}

TEST(ToolsWithoutDaemon, SayThatNoDaemonAnswers) {
    const std::string empty =
        std::filesystem::temp_directory_path() / ("no-daemon-" + std::to_string(::getpid()));
    // The directory exists but is empty, so what fails is reaching a daemon and not finding the
    // directory.
    std::filesystem::create_directories(empty);
    for (const char* tool : {"hostos-cameras", "hostos-read"}) {
        Process p(binPath(tool), {}, {{"HOSTOS_RUNTIME_DIR", empty}});
        const auto status = p.waitFor(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(1)) << tool;
        // The message has to name the variable, which tells the user what to check.
        EXPECT_NE(p.stderrText().find("HOSTOS_RUNTIME_DIR"), std::string::npos) << p.stderrText();
    }
    std::filesystem::remove_all(empty);
}

}  // namespace
