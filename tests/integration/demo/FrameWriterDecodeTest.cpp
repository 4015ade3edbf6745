// orvane-framewriter decoding real files that ffmpeg makes here: every frame it writes is the
// picture ffmpeg's own decode gives for that moment (turned upright and deinterlaced as ffmpeg
// does), fitted the same way (ffmpeg's scale and pad), in order and converted to 30 fps by
// presentation time; stills are held; bad inputs end with one line naming the file and the reason.
// Runs unpaced (--no-pace) so that nothing depends on the machine's speed; one test checks that
// pacing changes when frames go out, not which.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "bridge/FrameStream.h"
#include "common/Geometry.h"
#include "testsupport/Paths.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::binPath;
using testsupport::Process;
using testsupport::ProcessOptions;
namespace fs = std::filesystem;
using Picture = std::vector<std::uint8_t>;

constexpr double kMinPsnr = 40;  // ffmpeg's scale gives the same bytes today; leave room

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool sh(const std::string& command) {
    return std::system(("set -e; " + command).c_str()) == 0;
}

// The frames of a frame stream, read with the bridge's reader; their sequences in `sequences`.
std::vector<Picture> framesOf(const std::string& stream, std::vector<std::uint64_t>* sequences) {
    orvane::MemoryInput input(
        std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
    orvane::Frame frame;
    std::vector<Picture> frames;
    while (orvane::readFrame(input, frame)) {
        sequences->push_back(frame.sequence);
        frames.push_back(frame.pixels);
    }
    return frames;
}

double meanSquared(const Picture& a, const Picture& b) {
    if (a == b) return 0;  // memcmp: the usual case, and fast in sanitizer builds
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum / double(a.size());
}

double psnr(double mse) {
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

// Source picture i of a `rate` fps video is due at output tick round(i * 30 / rate), halves up;
// output tick k shows the latest picture due by then.
int sourceShownAt(int k, int rate, int pictures) {
    int shown = 0;
    for (int i = 0; i < pictures; ++i) {
        if ((2 * std::int64_t(i) * 30 + rate) / (2 * rate) <= k) shown = i;
    }
    return shown;
}

class Decoding : public testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ =
            fs::temp_directory_path() / ("framewriter-" + std::to_string(::getpid()) + "-" + name);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // A test video: ffmpeg's testsrc2 (a moving picture with a frame counter), or the lavfi graph
    // `source`, as H.264 in MP4 (moov first, so that a cut file still opens, encoded with
    // `codec` besides), or as Y4M. `remux`: options of a second pass that copies the stream
    // (container metadata such as the display matrix).
    fs::path makeVideo(const std::string& name, const std::string& size, int rate, double seconds,
                       const std::string& source = "", const std::string& codec = "",
                       const std::string& remux = "") {
        const fs::path path = dir_ / name;
        const bool y4m = path.extension() == ".y4m";
        const std::string graph =
            source.empty() ? "testsrc2=size=" + size + ":rate=" + std::to_string(rate) : source;
        const fs::path first = remux.empty() ? path : dir_ / ("first-" + name);
        EXPECT_TRUE(
            sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i '" + graph + "' -t " +
               std::to_string(seconds) +
               (y4m ? " -f yuv4mpegpipe "
                    : " -c:v libx264 -pix_fmt yuv420p -movflags +faststart " + codec + " ") +
               first.string()));
        if (!remux.empty()) {
            EXPECT_TRUE(sh("ffmpeg -nostdin -loglevel error -y -i " + first.string() + " -c copy " +
                           remux + " " + path.string()));
        }
        return path;
    }

    // ffmpeg's decode of every picture of `video`, through `filter` to 1280x720 BGRA. Read
    // through a pipe: a minute of such pictures would be gigabytes on disk.
    static std::vector<Picture> expectedPictures(const fs::path& video, const std::string& filter) {
        const std::string command = "ffmpeg -nostdin -loglevel error -i " + video.string() +
                                    " -fps_mode passthrough -vf " + filter +
                                    " -f rawvideo -pix_fmt bgra -";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return {};
        }
        std::vector<Picture> pictures;
        for (;;) {
            Picture picture(orvane::kFrameBytes);
            if (std::fread(picture.data(), 1, picture.size(), pipe) != picture.size()) break;
            pictures.push_back(std::move(picture));
        }
        EXPECT_EQ(::pclose(pipe), 0) << command;
        return pictures;
    }

    fs::path dir_;
};

struct DecodeCase {
    const char* name;
    const char* size;
    int rate;
    double seconds;
    const char* file;                    // .mp4 or .y4m
    bool throughStdin = false;           // given as "-", the file's bytes on standard input
    std::vector<std::string> args = {};  // besides --no-pace and the input
    const char* filter;                  // what ffmpeg does to the same pictures
    int firstSource = 0;                 // --seek: the picture shown first
    int frames = -1;                     // how many frames come out; -1: the whole video at 30 fps
    const char* source = "";             // lavfi graph instead of testsrc2 at `rate`
    const char* codec = "";              // encoder options besides
    const char* remux = "";              // options of a stream-copy pass (metadata)
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodedVideo : public Decoding, public testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodedVideo, EveryFrameIsTheFittedPictureDueAtItsTick) {
    const DecodeCase& c = GetParam();
    const fs::path video = makeVideo(c.file, c.size, c.rate, c.seconds, c.source, c.codec, c.remux);
    const std::vector<Picture> expected = expectedPictures(video, c.filter);
    const int pictures = int(expected.size());
    ASSERT_EQ(pictures, int(std::lround(c.rate * c.seconds)));

    ProcessOptions options;
    options.args = c.args;
    options.args.insert(options.args.begin(), "--no-pace");
    options.args.push_back(c.throughStdin ? "-" : video.string());
    if (c.throughStdin) options.stdinBytes = slurp(video);
    Process writer(binPath("orvane-framewriter"), options);
    const auto status = writer.waitFor(120s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->exitedWith(0)) << writer.stderrText();
    EXPECT_EQ(writer.stderrText(), "");  // not a terminal: no progress

    std::vector<std::uint64_t> sequences;
    const std::vector<Picture> frames = framesOf(writer.stdoutText(), &sequences);
    const int wanted = c.frames >= 0 ? c.frames : int(std::lround(30 * c.seconds));
    ASSERT_EQ(int(frames.size()), wanted);
    for (int k = 0; k < wanted; ++k) {
        EXPECT_EQ(sequences[std::size_t(k)], std::uint64_t(k));
        const int i = c.firstSource + sourceShownAt(k, c.rate, pictures);
        ASSERT_LT(i, pictures);
        const double own = meanSquared(frames[std::size_t(k)], expected[std::size_t(i)]);
        EXPECT_GE(psnr(own), kMinPsnr) << "frame " << k << " against source picture " << i;
        // Closer to its own picture than to the pictures around it: order and rate are right.
        for (const int j : {i - 1, i + 1}) {
            if (j < 0 || j >= pictures) continue;
            const bool closer =
                own == 0 ? frames[std::size_t(k)] != expected[std::size_t(j)]
                         : own < meanSquared(frames[std::size_t(k)], expected[std::size_t(j)]);
            EXPECT_TRUE(closer) << "frame " << k << " looks as much like source picture " << j
                                << " as like " << i;
        }
    }
}

constexpr const char* kWide = "scale=1280:720:flags=bicubic,format=bgra";
constexpr const char* kPillar43 =
    "scale=960:720:flags=bicubic,format=bgra,pad=1280:720:160:0:black";

INSTANTIATE_TEST_SUITE_P(
    Files, DecodedVideo,
    testing::Values(
        DecodeCase{"Wide16x9", "320x180", 30, 1, "wide.mp4", false, {}, kWide},
        DecodeCase{
            "Standard4x3Pillarboxed", "320x240", 30, 1, "standard.mp4", false, {}, kPillar43},
        DecodeCase{"Portrait9x16Pillarboxed",
                   "180x320",
                   30,
                   1,
                   "portrait.mp4",
                   false,
                   {},
                   "scale=405:720:flags=bicubic,format=bgra,pad=1280:720:437:0:black"},
        DecodeCase{"Rate25RepeatsEveryFifthTick", "320x180", 25, 1, "pal.mp4", false, {}, kWide},
        DecodeCase{"Rate60DropsEverySecondPicture", "320x180", 60, 1, "fast.mp4", false, {}, kWide},
        DecodeCase{"Crop4x3",
                   "320x240",
                   30,
                   1,
                   "crop.mp4",
                   false,
                   {"--fit", "crop"},
                   "scale=1280:960:flags=bicubic,format=bgra,crop=1280:720:0:120"},
        DecodeCase{
            "Stretch9x16", "180x320", 30, 1, "stretch.mp4", false, {"--fit", "stretch"}, kWide},
        // The wrong size for the camera, on standard input: fitted, not misread as raw frames.
        DecodeCase{"Y4mOfAnotherSizeOnStdin", "640x480", 30, 1, "other.y4m", true, {}, kPillar43},
        DecodeCase{"SeekAndDuration",
                   "320x180",
                   30,
                   1,
                   "cut.mp4",
                   false,
                   {"--seek", "0.5", "--duration", "0.3"},
                   kWide,
                   15,
                   9},
        // A phone's video: stored landscape, shown turned a quarter (ffmpeg's decode turns it
        // too), pillarboxed; and one stored upside down.
        DecodeCase{.name = "RotatedQuarterTurn",
                   .size = "320x180",
                   .rate = 30,
                   .seconds = 1,
                   .file = "rotated.mp4",
                   .filter = "scale=405:720:flags=bicubic,format=bgra,pad=1280:720:437:0:black",
                   .remux = "-metadata:s:v rotate=90"},
        DecodeCase{.name = "RotatedHalfTurn",
                   .size = "320x180",
                   .rate = 30,
                   .seconds = 1,
                   .file = "upsidedown.mp4",
                   .filter = kWide,
                   .remux = "-metadata:s:v rotate=180"},
        // Fields of 60 pictures a second woven into 30 interlaced frames: deinterlaced as
        // ffmpeg's bwdif does (shown as decoded, they differ from that by 30 dB of combing).
        DecodeCase{.name = "InterlacedIsDeinterlaced",
                   .size = "320x180",
                   .rate = 30,
                   .seconds = 1,
                   .file = "interlaced.mp4",
                   .filter = "bwdif=mode=send_frame:deint=interlaced,scale=1280:720:flags=bicubic,"
                             "format=bgra",
                   .source = "testsrc2=size=320x180:rate=60,tinterlace=mode=interleave_top",
                   .codec = "-flags +ilme+ildct -top 1"}),
    [](const auto& param) { return std::string(param.param.name); });

struct BadCase {
    const char* name;
    const char* file;
    const char* make;                    // shell command writing $F; empty: the file does not exist
    const char* reason;                  // a regular expression
    bool framesFirst;                    // the pictures before the damage are written
    std::vector<std::string> args = {};  // besides --no-pace and the file
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class BadInput : public Decoding, public testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, EndsWithOneLineNamingTheFileAndTheReason) {
    const BadCase& c = GetParam();
    const fs::path path = dir_ / c.file;
    if (*c.make != '\0') {
        ASSERT_TRUE(sh("F=" + path.string() + " && cd " + dir_.string() + " && " + c.make));
    }
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--no-pace");
    args.push_back(path.string());
    Process writer(binPath("orvane-framewriter"), args);
    const auto status = writer.waitFor(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
    EXPECT_TRUE(std::regex_match(
        writer.stderrText(),
        std::regex("orvane-framewriter: " + path.string() + ": " + c.reason + "\n")))
        << writer.stderrText();

    std::vector<std::uint64_t> sequences;
    const std::vector<Picture> frames = framesOf(writer.stdoutText(), &sequences);
    if (!c.framesFirst) {
        EXPECT_TRUE(frames.empty());
        return;
    }
    // Each frame is one of the pictures ffmpeg decodes of the same damaged file, in order; a
    // picture lost in the damage leaves its predecessor on screen for its tick.
    const std::vector<Picture> expected = expectedPictures(path, kWide);
    ASSERT_FALSE(frames.empty());
    std::size_t at = 0, shown = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        std::size_t j = at;
        while (j < expected.size() && psnr(meanSquared(frames[k], expected[j])) < kMinPsnr) ++j;
        ASSERT_LT(j, expected.size())
            << "frame " << k << " is none of the pictures from " << at << " on";
        shown += (k == 0 || j != at) ? 1 : 0;
        at = j;
    }
    EXPECT_EQ(shown, expected.size()) << "at 30 fps every decoded picture shows";
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadInput,
    testing::Values(
        BadCase{"Missing", "missing.mp4", "", "cannot open: No such file or directory", false},
        BadCase{"NotAVideo", "notes.txt", "echo 'no video here' > $F",
                "cannot open: Invalid data found when processing input", false},
        BadCase{"AudioOnly", "tone.m4a",
                "ffmpeg -nostdin -loglevel error -f lavfi -i sine=duration=1 -c:a aac $F",
                "no video stream", false},
        BadCase{"UnsupportedPixelFormat", "bgr4.nut",
                "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=64x64 -frames:v 2 "
                "-pix_fmt bgr4 -c:v rawvideo $F",
                "unsupported pixel format bgr4", false},
        // Two seconds, cut after 40 % of its bytes: the index says 2 s, the pictures stop early.
        BadCase{"Truncated", "cut.mp4",
                "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x180:rate=30 -t 2 "
                "-c:v libx264 -pix_fmt yuv420p -movflags +faststart whole.mp4 && "
                "head -c $(( $(stat -c %s whole.mp4) * 4 / 10 )) whole.mp4 > $F",
                "its video breaks off at 0\\.[0-9]+ s of 2\\.00 s \\(cut short or damaged\\)",
                true},
        BadCase{"SeekPastTheEnd",
                "short.mp4",
                "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x180:rate=30 -t 1 "
                "-c:v libx264 -pix_fmt yuv420p $F",
                "nothing to show from 5\\.00 s on: its video ends at 1\\.00 s",
                false,
                {"--seek", "5"}}),
    [](const auto& param) { return std::string(param.param.name); });

// A pixel of a frame, as B, G, R.
struct Colour {
    int b, g, r;
};
Colour colourAt(const Picture& frame, int x, int y) {
    const std::uint8_t* p = frame.data() + std::size_t(y) * orvane::kFrameBytesPerRow + x * 4;
    return {p[0], p[1], p[2]};
}
bool isRed(Colour c) {
    return c.r > 200 && c.g < 60 && c.b < 60;
}
bool isBlue(Colour c) {
    return c.b > 200 && c.g < 60 && c.r < 60;
}

TEST_F(Decoding, ARotatedVideoPlaysUprightAndPillarboxed) {
    // Stored landscape, its left half red and its right half blue. The display matrix turns it
    // anticlockwise by the angle it gives (libavutil's rotation): +90 brings the right half to
    // the top, -90 the left half.
    struct Case {
        const char* rotate;  // ffmpeg's rotate tag, which it stores as the matrix's angle
        bool redOnTop;
    };
    for (const Case c : {Case{"90", false}, Case{"270", true}}) {
        SCOPED_TRACE(c.rotate);
        const fs::path video = makeVideo(
            std::string("halves") + c.rotate + ".mp4", "320x180", 30, 0.5,
            "color=red:size=320x180:rate=30,drawbox=x=160:y=0:w=160:h=180:color=blue:t=fill", "",
            std::string("-metadata:s:v rotate=") + c.rotate);
        Process writer(binPath("orvane-framewriter"),
                       {"--no-pace", "--duration", "0.1", video.string()});
        const auto status = writer.waitFor(60s);
        ASSERT_TRUE(status && status->exitedWith(0)) << writer.stderrText();
        std::vector<std::uint64_t> sequences;
        const std::vector<Picture> frames = framesOf(writer.stdoutText(), &sequences);
        ASSERT_EQ(frames.size(), 3u);
        for (const Picture& frame : frames) {
            const Colour top = colourAt(frame, 640, 100), bottom = colourAt(frame, 640, 620);
            EXPECT_TRUE(c.redOnTop ? isRed(top) && isBlue(bottom) : isBlue(top) && isRed(bottom));
            // Upright it is 9:16, 405 pixels wide in the middle of the frame.
            for (const int x : {100, 1180}) {
                const Colour bar = colourAt(frame, x, 360);
                EXPECT_EQ(bar.r + bar.g + bar.b, 0) << x;
            }
        }
    }
}

class StillPicture : public Decoding, public testing::WithParamInterface<const char*> {};

TEST_P(StillPicture, IsWrittenSteadilyForTheDurationOrUntilStopped) {
    const fs::path still = dir_ / (std::string("still.") + GetParam());
    ASSERT_TRUE(
        sh("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240 -frames:v 1 " +
           still.string()));
    const std::vector<Picture> expected = expectedPictures(still, kPillar43);
    ASSERT_EQ(expected.size(), 1u);
    const auto allThePicture = [&](const std::vector<Picture>& frames) {
        for (std::size_t k = 0; k < frames.size(); ++k) {
            EXPECT_GE(psnr(meanSquared(frames[k], expected[0])), kMinPsnr) << "frame " << k;
        }
    };

    Process timed(binPath("orvane-framewriter"), {"--no-pace", "--duration", "1", still.string()});
    const auto status = timed.waitFor(60s);
    ASSERT_TRUE(status && status->exitedWith(0)) << timed.stderrText();
    std::vector<std::uint64_t> sequences;
    const std::vector<Picture> frames = framesOf(timed.stdoutText(), &sequences);
    EXPECT_EQ(frames.size(), 30u);
    allThePicture(frames);

    // Without a duration it goes on until stopped.
    Process held(binPath("orvane-framewriter"), {"--no-pace", still.string()});
    constexpr std::size_t kFrame = orvane::kFrameHeaderBytes + orvane::kFrameBytes;
    ASSERT_TRUE(held.waitForOutput(
        [&](const std::string& out, const std::string&) { return out.size() >= 60 * kFrame; }, 60s))
        << held.stderrText();
    held.kill(SIGTERM);
    held.waitFor(10s);
    std::string out = held.stdoutText();
    out.resize(out.size() / kFrame * kFrame);
    sequences.clear();
    const std::vector<Picture> heldFrames = framesOf(out, &sequences);
    EXPECT_GE(heldFrames.size(), 60u);
    allThePicture(heldFrames);
}

INSTANTIATE_TEST_SUITE_P(Formats, StillPicture, testing::Values("png", "jpg"),
                         [](const auto& param) { return std::string(param.param); });

// Hash lines ("SEQUENCE FNV1A64") of orvane-framewriter --hashes.
std::vector<std::string> hashLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(Decoding, PacingChangesWhenFramesGoOutNeverWhich) {
    const fs::path video = makeVideo("paced.mp4", "320x180", 25, 1);
    Process unpaced(binPath("orvane-framewriter"), {"--no-pace", "--hashes", video.string()});
    const auto started = std::chrono::steady_clock::now();
    Process paced(binPath("orvane-framewriter"), {"--hashes", video.string()});
    const auto pacedStatus = paced.waitFor(60s);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(pacedStatus && pacedStatus->exitedWith(0)) << paced.stderrText();
    ASSERT_TRUE(unpaced.waitFor(60s).value_or(testsupport::ExitStatus{}).exitedWith(0));
    const auto lines = hashLines(paced.stdoutText());
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines, hashLines(unpaced.stdoutText()));
    // Frame 29 is not due before 29/30 s after frame 0, however fast the machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(29 * 1000 / 30));
}

TEST_F(Decoding, LoopPlaysTheInputAgainWithoutAGap) {
    const fs::path video = makeVideo("loop.mp4", "320x180", 30, 1);
    Process once(binPath("orvane-framewriter"),
                 {"--no-pace", "--hashes", "--duration", "0.2", video.string()});
    Process looped(binPath("orvane-framewriter"),
                   {"--no-pace", "--hashes", "--loop", "--duration", "0.2", video.string()});
    ASSERT_TRUE(once.waitFor(60s).value_or(testsupport::ExitStatus{}).exitedWith(0));
    ASSERT_TRUE(looped.waitForOutput(
        [](const std::string& out, const std::string&) { return hashLines(out).size() > 18; }, 60s))
        << looped.stderrText();
    looped.kill(SIGTERM);
    looped.waitFor(10s);
    const auto single = hashLines(once.stdoutText());
    ASSERT_EQ(single.size(), 6u);
    const auto lines = hashLines(looped.stdoutText());
    for (std::size_t k = 0; k < 18; ++k) {
        // Same picture as the single pass, sequences counting on.
        EXPECT_EQ(lines[k], std::to_string(k) + single[k % 6].substr(single[k % 6].find(' ')));
    }
}

TEST_F(Decoding, AReaderThatGoesAwayEndsItWithOneLine) {
    const fs::path video = makeVideo("gone.mp4", "320x180", 30, 1);
    Process pipeline("/bin/bash",
                     {"-c", binPath("orvane-framewriter") + " --no-pace " + video.string() +
                                " | head -c 1000 >/dev/null; exit ${PIPESTATUS[0]}"});
    const auto status = pipeline.waitFor(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
    EXPECT_TRUE(std::regex_match(pipeline.stderrText(),
                                 std::regex("orvane-framewriter: the frame stream's reader went "
                                            "away \\(broken pipe\\) after [0-9]+ frames\n")))
        << pipeline.stderrText();
}

TEST_F(Decoding, ProgressGoesToStderrWhenItIsATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
    const fs::path video = makeVideo("progress.mp4", "320x180", 60, 1);
    // script(1) gives the writer a terminal for stderr; the frames go through wc.
    Process terminal(
        "/usr/bin/env",
        {"script", "-qec",
         binPath("orvane-framewriter") + " --no-pace " + video.string() + " | wc -c", "/dev/null"});
    const auto status = terminal.waitFor(60s);
    ASSERT_TRUE(status && status->exitedWith(0)) << terminal.stdoutText();
    const std::string seen = terminal.stdoutText();
    EXPECT_NE(seen.find("30 frames"), std::string::npos) << seen;
    EXPECT_NE(seen.find("0 repeated, 30 dropped"), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::to_string(30 * (orvane::kFrameHeaderBytes + orvane::kFrameBytes))),
              std::string::npos)
        << seen;
}

}  // namespace
