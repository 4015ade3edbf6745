// The ffmpeg round trip through the whole camera: ffmpeg's test source -> orvane-framewriter ->
// feedbridge stream -> vcamext -> two hostos-read readers at once (raw BGRA and Y4M) -> ffmpeg
// reads the Y4M back. Every frame a reader saw must be opaque black or one of the pictures written:
// pixel-exact in the raw output, above a PSNR bound after the Y4M's YCbCr conversion. Writer and
// camera run with padded pixel rows, so the readers get buffers whose stride exceeds width * 4.
// Then a video file that the frame writer decodes, fits and paces itself, through the same road.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/Geometry.h"
#include "common/Identifiers.h"
#include "frames/Pattern.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"
#include "tools/common/DeviceCatalog.h"

namespace {

using namespace std::chrono_literals;
using testsupport::binPath;
using testsupport::Process;

constexpr int kFrames = 20;
constexpr double kMinPsnr = 45;  // measured about 55 dB for this source

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::span<const std::uint8_t> frameAt(const std::string& bytes, std::size_t i) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()) + i * orvane::kFrameBytes,
            orvane::kFrameBytes};
}

// One line of hostos-read --log.
struct Seen {
    std::string hash;
    std::optional<std::string> solid;
};

std::vector<Seen> readLog(const std::filesystem::path& path) {
    std::vector<Seen> seen;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) break;  // a line still being written
        seen.push_back({j["fnv1a64"], j["solid"].is_string()
                                          ? std::optional(j["solid"].get<std::string>())
                                          : std::nullopt});
    }
    return seen;
}

bool isBlack(const Seen& s) {
    return s.solid == "000000ff";
}

// Black, then pictures, then at least three black frames again.
bool sawStreamAndBlackAfter(const std::vector<Seen>& log) {
    std::size_t lastPicture = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (!isBlack(log[i])) lastPicture = i;
    }
    return lastPicture < log.size() && log.size() - lastPicture > 3;
}

double psnrRgb(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    double squared = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;  // alpha: Y4M does not carry it
        const double d = double(a[i]) - double(b[i]);
        squared += d * d;
    }
    if (squared == 0) return INFINITY;
    return 10 * std::log10(255.0 * 255.0 / (squared / double(a.size() / 4 * 3)));
}

class RoundTrip : public testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
        dir_ =
            std::filesystem::temp_directory_path() / ("round-trip-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Waits until vcamext has published the camera with its output stream.
    static bool cameraPublished() {
        return testsupport::waitUntil(
            [] {
                std::vector<hostos::tools::DeviceInfo> devices;
                hostos::tools::listDevices(&devices);
                for (const auto& d : devices) {
                    if (d.uid == orvane::CameraIdentifier && d.firstSource() != nullptr)
                        return true;
                }
                return false;
            },
            10s);
    }

    // A shell command line with this test's daemon in its environment.
    Process shell(const std::string& command, const testsupport::Env& env) {
        return Process("/bin/bash", {"-o", "pipefail", "-c", command}, env);
    }

    std::filesystem::path dir_;
};

TEST_F(RoundTrip, TwoReadersSeeExactlyTheFramesFfmpegWrote) {
    const std::string source =
        "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " +
        std::to_string(kFrames) + " -pix_fmt bgra -f rawvideo -";
    ASSERT_EQ(std::system((source + " > " + (dir_ / "source.raw").string()).c_str()), 0);
    const std::string sourceRaw = slurp(dir_ / "source.raw");
    ASSERT_EQ(sourceRaw.size(), kFrames * orvane::kFrameBytes);
    std::map<std::string, int> pictureOf;  // hash -> source frame
    char hex[17];
    for (int k = 0; k < kFrames; ++k) {
        std::snprintf(
            hex, sizeof hex, "%016llx",
            static_cast<unsigned long long>(orvane::frames::fnv1a64(frameAt(sourceRaw, k))));
        pictureOf[hex] = k;
    }

    testsupport::PrivateDaemon daemon(
        testsupport::Env{{"HOSTOS_TRUST_ANCHORS", ORVANE_TEST_TRUST_ANCHORS}});
    daemon.useInThisProcess();
    testsupport::Env padded = daemon.env();
    padded.emplace_back("HOSTOS_PIXEL_ROW_PADDING", "64");
    Process camera(binPath("vcamext"), {}, padded);
    ASSERT_TRUE(cameraPublished()) << "vcamext did not publish its camera: " << camera.stderrText();

    const std::string uid(orvane::CameraIdentifier);
    const auto reader = [&](const char* mode, const char* name) {
        return shell("exec " + binPath("hostos-read") + " --uid " + uid + " " + mode + " --log " +
                         (dir_ / (std::string(name) + ".log")).string() + " > " +
                         (dir_ / name).string(),
                     daemon.env());
    };
    Process rawReader = reader("--raw", "camera.raw");
    Process y4mReader = reader("--y4m", "camera.y4m");
    for (const char* log : {"camera.raw.log", "camera.y4m.log"}) {
        ASSERT_TRUE(testsupport::waitUntil([&] { return readLog(dir_ / log).size() >= 3; }, 10s))
            << "no frames reached " << log << ": " << rawReader.stderrText()
            << y4mReader.stderrText();
    }

    Process stream = shell(source + " | " + binPath("orvane-framewriter") + " --raw | " +
                               binPath("feedbridge") + " stream",
                           padded);
    const auto streamed = stream.waitFor(60s);
    ASSERT_TRUE(streamed && streamed->exitedWith(0)) << stream.stdoutText() << stream.stderrText();
    std::vector<std::string> expected = {"{\"ready\":true}"};
    for (int k = 0; k < kFrames; ++k) expected.push_back("{\"ack\":" + std::to_string(k) + "}");
    EXPECT_EQ(stream.stdoutLines(), expected);

    for (const char* log : {"camera.raw.log", "camera.y4m.log"}) {
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return sawStreamAndBlackAfter(readLog(dir_ / log)); }, 10s))
            << log << " does not go back to black";
    }
    for (Process* r : {&rawReader, &y4mReader}) {
        r->kill(SIGINT);
        const auto status = r->waitFor(10s);
        ASSERT_TRUE(status && status->exitedWith(0)) << r->stderrText();
    }

    // Which picture each reader saw, frame by frame: -1 black, k the source frame k.
    const auto classify = [&](const std::vector<Seen>& log) {
        std::vector<int> kinds;
        for (const Seen& s : log) {
            if (isBlack(s)) {
                kinds.push_back(-1);
            } else {
                const auto found = pictureOf.find(s.hash);
                EXPECT_NE(found, pictureOf.end())
                    << "frame " << kinds.size() << " is no picture written";
                kinds.push_back(found == pictureOf.end() ? -2 : found->second);
            }
        }
        EXPECT_EQ(kinds.front(), -1);
        EXPECT_EQ(kinds.back(), -1);
        std::set<int> distinct;
        int last = -1;
        for (const int k : kinds) {
            if (k < 0) continue;
            EXPECT_GE(k, last) << "pictures out of order";
            last = k;
            distinct.insert(k);
        }
        // How many of the pictures a reader catches depends on the machine's speed (the camera
        // shows the latest one at each tick); that is a figure for bench_pipeline, not a check.
        EXPECT_FALSE(distinct.empty());
        return kinds;
    };

    // Raw: as many unpadded frames as the log has, each the exact bytes the log hashed.
    const std::vector<Seen> rawLog = readLog(dir_ / "camera.raw.log");
    classify(rawLog);
    const std::string raw = slurp(dir_ / "camera.raw");
    ASSERT_EQ(raw.size(), rawLog.size() * orvane::kFrameBytes);
    for (std::size_t i = 0; i < rawLog.size(); ++i) {
        std::snprintf(
            hex, sizeof hex, "%016llx",
            static_cast<unsigned long long>(orvane::frames::fnv1a64(frameAt(raw, i))));
        ASSERT_EQ(hex, rawLog[i].hash) << "raw frame " << i;
    }

    // Y4M: ffmpeg decodes it back to BGRA close to the picture each frame showed.
    const std::vector<Seen> y4mLog = readLog(dir_ / "camera.y4m.log");
    const std::vector<int> kinds = classify(y4mLog);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -i " + (dir_ / "camera.y4m").string() +
                           " -f rawvideo -pix_fmt bgra " + (dir_ / "decoded.raw").string())
                              .c_str()),
              0);
    const std::string decoded = slurp(dir_ / "decoded.raw");
    ASSERT_EQ(decoded.size(), y4mLog.size() * orvane::kFrameBytes);
    const std::vector<std::uint8_t> black = [] {
        std::vector<std::uint8_t> b(orvane::kFrameBytes, 0);
        for (std::size_t i = 3; i < b.size(); i += 4) b[i] = 255;
        return b;
    }();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == -2) continue;
        const auto reference =
            kinds[i] == -1 ? std::span<const std::uint8_t>(black) : frameAt(sourceRaw, kinds[i]);
        EXPECT_GE(psnrRgb(frameAt(decoded, i), reference), kMinPsnr) << "Y4M frame " << i;
    }
}

// A 4:3 video file decoded by the frame writer itself, paced at 30 fps: the camera's reader sees
// black and the writer's own pillarboxed pictures (hashed by --hashes, checked against ffmpeg's
// decode in FrameWriterDecodeTest), in order, then black again.
TEST_F(RoundTrip, AVideoFileDecodedByTheWriterReachesTheReaderInOrder) {
    const std::string video = (dir_ / "standard.mp4").string();
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i "
                           "testsrc2=size=320x240:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p " +
                           video)
                              .c_str()),
              0);
    Process hashes(binPath("orvane-framewriter"), {"--no-pace", "--hashes", video});
    ASSERT_TRUE(hashes.waitFor(60s).value_or(testsupport::ExitStatus{}).exitedWith(0));
    std::map<std::string, int> frameOf;  // hash -> first output frame showing it
    for (const std::string& line : hashes.stdoutLines()) {
        const auto space = line.find(' ');
        frameOf.emplace(line.substr(space + 1), std::stoi(line.substr(0, space)));
    }
    ASSERT_EQ(hashes.stdoutLines().size(), 30u);

    testsupport::PrivateDaemon daemon(
        testsupport::Env{{"HOSTOS_TRUST_ANCHORS", ORVANE_TEST_TRUST_ANCHORS}});
    daemon.useInThisProcess();
    Process camera(binPath("vcamext"), {}, daemon.env());
    ASSERT_TRUE(cameraPublished()) << "vcamext did not publish its camera: " << camera.stderrText();
    const std::string log = (dir_ / "camera.log").string();
    Process reader =
        shell("exec " + binPath("hostos-read") + " --uid " + std::string(orvane::CameraIdentifier) +
                  " --raw --log " + log + " > /dev/null",
              daemon.env());
    ASSERT_TRUE(testsupport::waitUntil([&] { return readLog(log).size() >= 3; }, 10s))
        << "no frames reached the reader: " << reader.stderrText() << camera.stderrText();

    Process stream = shell(
        binPath("orvane-framewriter") + " " + video + " | " + binPath("feedbridge") + " stream",
        daemon.env());
    const auto streamed = stream.waitFor(60s);
    ASSERT_TRUE(streamed && streamed->exitedWith(0)) << stream.stdoutText() << stream.stderrText();
    EXPECT_EQ(stream.stdoutLines().back(), "{\"ack\":29}");
    ASSERT_TRUE(testsupport::waitUntil([&] { return sawStreamAndBlackAfter(readLog(log)); }, 10s));
    reader.kill(SIGINT);
    ASSERT_TRUE(reader.waitFor(10s).value_or(testsupport::ExitStatus{}).exitedWith(0));

    int last = -1;
    for (const Seen& s : readLog(log)) {
        if (isBlack(s)) continue;
        const auto found = frameOf.find(s.hash);
        ASSERT_NE(found, frameOf.end()) << "the reader saw a picture the writer did not write";
        EXPECT_GE(found->second, last) << "pictures out of order";
        last = found->second;
    }
    EXPECT_GE(last, 0) << "no picture reached the reader";
}

}  // namespace
