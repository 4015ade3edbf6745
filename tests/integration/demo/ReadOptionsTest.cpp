// hostos-read's command line: what is accepted, the defaults it implies, what is refused.
#include <gtest/gtest.h>

#include "tools/read/ReadOptions.h"

namespace hostos::tools {
namespace {

TEST(ReadOptions, AcceptsAFullCommandLine) {
    std::string error;
    const auto o = parseReadOptions({"--uid", "cam", "--y4m", "--png-dir", "d", "--png-at", "3,0,9",
                                     "--frames", "20", "--seconds", "1.5", "--stats", "s.json"},
                                    &error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->uid, "cam");
    EXPECT_EQ(o->video, VideoOutput::Y4m);
    // The list may come in any order; the set holds it sorted.
    EXPECT_EQ(o->pngAt, (std::set<std::uint64_t>{0, 3, 9}));
    // Explicit --png-at frames switch off the periodic snapshots that --png-dir alone implies, 30
    // in the next test.
    EXPECT_EQ(o->pngEvery, 0u);
    EXPECT_EQ(o->frames, 20u);
    EXPECT_DOUBLE_EQ(*o->seconds, 1.5);
}

TEST(ReadOptions, PngDirAloneSnapshotsEveryThirtyFrames) {
    std::string error;
    const auto o = parseReadOptions({"--png-dir", "d"}, &error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->pngEvery, 30u);
}

TEST(ReadOptions, RefusesWrongCommandLines) {
    // Covers exclusive pairs, values out of range or not numeric, --png-every without a --png-dir,
    // an empty list element, an option without its value and an unknown option.
    const std::vector<std::vector<std::string>> wrong = {
        {"--y4m", "--raw"},
        {"--uid", "a", "--name", "b"},
        {"--frames", "0"},
        {"--frames", "x"},
        {"--seconds", "-1"},
        {"--png-every", "5"},
        {"--png-dir", "d", "--png-at", "1,,2"},
        {"--uid"},
        {"--verbose"},
    };
    for (const auto& args : wrong) {
        // Fresh for each command line, so a message left by an earlier one cannot satisfy the
        // check below.
        std::string error;
        EXPECT_FALSE(parseReadOptions(args, &error)) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
}

}  // namespace
}  // namespace hostos::tools
