// orvane-framewriter as a real process: what it writes is read back by the bridge's own frame
// reader, and an input that ends inside a frame is reported with the byte counts.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "bridge/FrameStream.h"
#include "common/Geometry.h"
#include "frames/Pattern.h"
#include "testsupport/Paths.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::binPath;
using testsupport::Process;
using testsupport::ProcessOptions;

// Frames read back from a frame stream with the reader feedbridge uses.
struct Decoded {
    // Parallel to payloads: index i in both vectors belongs to the i-th frame of the stream.
    std::vector<std::uint64_t> sequences;
    std::vector<std::vector<std::uint8_t>> payloads;
};

// Keeps the frames gathered before the first false return from readFrame, whatever ended the
// stream, so callers check how many came out before they index the result.
Decoded decode(const std::string& stream) {
    orvane::MemoryInput input(
        std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
    orvane::Frame frame;
    Decoded d;
    while (orvane::readFrame(input, frame)) {
        d.sequences.push_back(frame.sequence);
        // The same frame object is filled again on the next pass, so its pixels are copied here.
        d.payloads.push_back(frame.pixels);
    }
    return d;
}

// Fills the bytes with a slow ramp that repeats every 65536 bytes. A frame of 3686400 bytes is
// 56.25 such periods, so the second frame starts a quarter period on: its first byte is 192 where
// the first frame has 0. Two frames swapped or written twice therefore fail the byte comparison.
std::string rawFrames(std::size_t bytes) {
    std::string raw(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) raw[i] = char((i * 131) >> 8);
    return raw;
}

struct InputCase {
    const char* name;
    std::size_t bytes;
    int exitCode;
    // Whole frames expected on stdout. They are expected even when the exit code is 1, because a
    // cut frame does not take back those before it.
    std::size_t framesOut;
    const char* message;  // expected on stderr; empty: stderr stays empty
};

// GoogleTest finds this by argument-dependent lookup. Without it a parameter is printed as raw
// bytes, including pointer values that can differ between runs.
void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameWriterInput : public testing::TestWithParam<InputCase> {};

TEST_P(FrameWriterInput, FramesWholeFramesAndReportsACutFrame) {
    const InputCase& c = GetParam();
    const std::string raw = rawFrames(c.bytes);
    ProcessOptions options;
    options.args = {"--raw", "--first-sequence", "7"};
    options.stdinBytes = raw;
    Process writer(binPath("orvane-framewriter"), options);
    const auto status = writer.waitFor(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(c.exitCode)) << writer.stderrText();

    const Decoded d = decode(writer.stdoutText());
    // Must stop the test on a mismatch: the loop below reads raw at i * kFrameBytes, and a surplus
    // frame would take it past the end.
    ASSERT_EQ(d.sequences.size(), c.framesOut);
    for (std::size_t i = 0; i < d.sequences.size(); ++i) {
        // Numbering starts at the --first-sequence value, so frame 0 of the input carries 7 and
        // frame 1 carries 8.
        EXPECT_EQ(d.sequences[i], 7 + i);
        EXPECT_EQ(std::memcmp(d.payloads[i].data(), raw.data() + i * orvane::kFrameBytes,
                              orvane::kFrameBytes),
                  0)
            << "frame " << i;
    }
    if (*c.message == '\0') {
        EXPECT_EQ(writer.stderrText(), "");
    } else {
        // Only a part of the text is compared, so the wording around the byte counts is free to
        // change.
        EXPECT_NE(writer.stderrText().find(c.message), std::string::npos) << writer.stderrText();
    }
}

// The messages spell out the frame size, 3686400 = 1280 * 720 * 4, and must be edited if the
// geometry changes. FrameAndTenBytes shows that "frame 1" counts input frames from 0 and ignores
// --first-sequence. In WrongGeometry, 8294400 bytes less two frames (7372800) leaves 921600.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FrameWriterInput,
    testing::Values(InputCase{"Empty", 0, 0, 0, ""},
                    InputCase{"TwoFrames", 2 * orvane::kFrameBytes, 0, 2, ""},
                    InputCase{"OneByte", 1, 1, 0, "received 1 of 3686400 bytes"},
                    InputCase{"FrameAndTenBytes", orvane::kFrameBytes + 10, 1, 1,
                              "inside frame 1: received 10 of 3686400 bytes"},
                    // A 1920x1080 BGRA picture is two of ours and a quarter.
                    InputCase{"WrongGeometry", 1920 * 1080 * 4, 1, 2,
                              "received 921600 of 3686400 bytes"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(FrameWriter, RawInputThatIsY4mIsRefusedNotMisread) {
    ProcessOptions options;
    options.args = {"--raw"};
    // A 640x480 Y4M header and two frames: more than a raw frame's bytes in all.
    options.stdinBytes = "YUV4MPEG2 W640 H480 F30:1 Ip A1:1 C420jpeg\n";
    for (int i = 0; i < 2; ++i) *options.stdinBytes += "FRAME\n" + rawFrames(640 * 480 * 3 / 2);
    // Header and two pictures come to less than 1 MB, under one raw frame. With these zeros a
    // writer that took the input for raw pixels would have a whole frame to emit, and the empty
    // stdout check would catch it.
    options.stdinBytes->append(orvane::kFrameBytes, '\0');
    Process writer(binPath("orvane-framewriter"), options);
    const auto status = writer.waitFor(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
    EXPECT_EQ(writer.stdoutText(), "");
    EXPECT_EQ(writer.stderrText(),
              "orvane-framewriter: stdin: is Y4M video, not raw BGRA; without --raw it is decoded "
              "and fitted (orvane-framewriter -)\n");
}

TEST(FrameWriter, PatternFramesCarryTheirSequencesAndTheHashesItReports) {
    // Both runs get the same pattern arguments, so the hash list of the second must describe the
    // frames of the first.
    Process frames(binPath("orvane-framewriter"), {"--pattern", "3", "--first-sequence", "41"});
    Process hashes(binPath("orvane-framewriter"),
                   {"--pattern", "3", "--first-sequence", "41", "--hashes"});
    ASSERT_TRUE(frames.waitFor(30s).value_or(testsupport::ExitStatus{}).exitedWith(0));
    ASSERT_TRUE(hashes.waitFor(30s).value_or(testsupport::ExitStatus{}).exitedWith(0));

    const Decoded d = decode(frames.stdoutText());
    ASSERT_EQ(d.sequences, (std::vector<std::uint64_t>{41, 42, 43}));
    std::ostringstream expected;
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> picture(orvane::kFrameBytes);
        // The picture is drawn from the sequence number, not from the position in the stream:
        // frame i is pattern 41 + i.
        orvane::frames::drawPattern(41 + i, picture);
        EXPECT_EQ(d.payloads[i], picture);
        // The longest line is 20 digits, a space, 16 hex digits, a newline and the terminator: 39
        // bytes.
        char line[64];
        std::snprintf(line, sizeof line, "%llu %016llx\n", static_cast<unsigned long long>(41 + i),
                      static_cast<unsigned long long>(orvane::frames::fnv1a64(picture)));
        expected << line;
    }
    // Comparing the whole text also pins the order of the lines and rules out extra ones.
    EXPECT_EQ(hashes.stdoutText(), expected.str());
}

TEST(FrameWriter, WrongCommandLinesGiveStatus64) {
    // Some entries hold a bad or absent value, others combine options that are accepted on their
    // own elsewhere, such as --pattern with --raw. The test creates none of the named files.
    // Status 64 is the conventional usage error, kept apart from the 1 that bad input gives.
    const std::vector<std::vector<std::string>> wrong = {{},  // no input
                                                         {"--pattern"},
                                                         {"--pattern", "x"},
                                                         {"--fps", "0", "v.mp4"},
                                                         // more than the camera shows
                                                         {"--fps", "31", "v.mp4"},
                                                         {"--pattern", "1", "--raw", "--hashes"},
                                                         {"--pattern", "1", "v.mp4"},
                                                         {"--raw", "a.raw", "b.raw"},
                                                         {"--raw", "--fit", "crop"},
                                                         {"--fit", "sideways", "v.mp4"},
                                                         {"--seek", "soon", "v.mp4"},
                                                         {"--loop", "-"},
                                                         {"--option", "novalue", "v.mp4"},
                                                         {"--unknown", "v.mp4"}};
    for (const auto& args : wrong) {
        Process writer(binPath("orvane-framewriter"), args);
        const auto status = writer.waitFor(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(64)) << testing::PrintToString(args);
        EXPECT_EQ(writer.stdoutText(), "");
    }
}

}  // namespace
