// The screen as a source: which sessions can capture it, the x11grab description of the screen and
// of each monitor, and ffmpeg opening that description on a real X server (Xvfb).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/capture/ScreenSource.h"
#include "testsupport/PrivatePipeWire.h"
#include "testsupport/Process.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;
using Kind = DisplaySession::Kind;

// Each session lists DISPLAY, WAYLAND_DISPLAY and XDG_SESSION_TYPE. The rows fix which one wins: a
// type of x11 beats a set WAYLAND_DISPLAY but still needs a DISPLAY; with a type that settles
// nothing, such as "tty" or an empty one, WAYLAND_DISPLAY beats DISPLAY.
TEST(ScreenSourceTest, SessionKindFromTheEnvironment) {
    const struct {
        DisplaySession session;
        Kind kind;
    } cases[] = {
        {{":0", "", ""}, Kind::X11},
        {{":0", "", "x11"}, Kind::X11},
        {{":0", "wayland-0", "x11"}, Kind::X11},  // the session says so
        {{":0", "wayland-0", ""}, Kind::Wayland},
        {{":0", "wayland-0", "wayland"}, Kind::Wayland},
        {{":0", "", "wayland"}, Kind::Wayland},  // an X display inside Wayland sees only X clients
        {{"", "wayland-0", "tty"}, Kind::Wayland},
        {{"", "", "x11"}, Kind::None},
        {{"", "", ""}, Kind::None},
    };
    for (const auto& c : cases) {
        // All rows share this one line, so the message has to name the row that failed.
        EXPECT_EQ(c.session.kind(), c.kind)
            << "DISPLAY=" << c.session.display << " WAYLAND_DISPLAY=" << c.session.waylandDisplay
            << " XDG_SESSION_TYPE=" << c.session.sessionType;
    }
}

TEST(ScreenSourceTest, DescribesTheScreenAndEachMonitor) {
    // Side by side, the second one lower: together they reach 1920 + 1280 = 3200 across and
    // max(1080, 200 + 720) = 1080 down, the 3200x1080 expected of the whole screen.
    const std::vector<Monitor> two = {{"DP-1", QRect(0, 0, 1920, 1080)},
                                      {"HDMI-1", QRect(1920, 200, 1280, 720)}};
    // The last argument is the portal's reason for refusing, which must leave no trace in an X11
    // session.
    const auto sources = screenSources({":1", "", "x11"}, two, "unused");
    // The whole screen comes first, then the monitors in the order given.
    ASSERT_EQ(sources.size(), 3u);
    using Options = std::vector<std::pair<std::string, std::string>>;
    // Options are compared as an ordered list, so these two have to follow the region's three.
    const Options common = {{"framerate", "30"}, {"draw_mouse", "1"}};
    const auto region = [&](const char* x, const char* y, const char* size) {
        Options o = {{"grab_x", x}, {"grab_y", y}, {"video_size", size}};
        o.insert(o.end(), common.begin(), common.end());
        return o;
    };
    EXPECT_EQ(sources[0],
              (ScreenSource{"screen",
                            "Screen",
                            CaptureInput{"x11grab", ":1", region("0", "0", "3200x1080"), "Screen"},
                            {}}));
    EXPECT_EQ(sources[1].key, "screen:DP-1");
    EXPECT_EQ(sources[1].input->options, region("0", "0", "1920x1080"));
    EXPECT_EQ(sources[2].key, "screen:HDMI-1");
    EXPECT_EQ(sources[2].input->displayName, "Screen HDMI-1");
    // The grab offset is the monitor's own top left corner within the screen.
    EXPECT_EQ(sources[2].input->options, region("1920", "200", "1280x720"));

    // One monitor: the screen alone. None known: the X server sizes it.
    EXPECT_EQ(screenSources({":1", "", ""}, {two[0]}, "").size(), 1u);
    const auto unsized = screenSources({":1", "", ""}, {}, "");
    ASSERT_EQ(unsized.size(), 1u);
    EXPECT_EQ(unsized[0].input->options, common);

    // Wayland: the portal, when it can share a monitor; else why not. No display: why not.
    EXPECT_EQ(screenSources({":0", "wayland-0", ""}, two, ""),
              (std::vector<ScreenSource>{
                  {"screen", "Screen", CaptureInput{"screencast-portal", "", {}, "Screen"}, {}}}));
    // A refusal still yields one entry, so that there is something to carry the reason. Only the
    // portal's text is looked for, not the words around it.
    const auto refused = screenSources({"", "wayland-0", ""}, two, "the desktop offers none");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_FALSE(refused[0].available());
    EXPECT_NE(refused[0].unavailable.find("the desktop offers none"), std::string::npos);
    // The monitors passed in add no entries when there is no display to grab them from.
    const auto none = screenSources({"", "", ""}, two, "");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].key, "screen");
    EXPECT_FALSE(none[0].available());
    EXPECT_NE(none[0].unavailable.find("no display"), std::string::npos);
}

// ffmpeg's arguments for one picture of `input` as raw BGRA into `file`.
std::vector<std::string> grabOne(const CaptureInput& input, const std::string& file) {
    // ffmpeg applies options to the next file named, so the grab options and the first -f stand
    // before -i, and the raw video settings before the output. The pair {"grab_x", "640"} becomes
    // "-grab_x" "640". -y lets the loop below write the same file again.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y"};
    for (const auto& [name, value] : input.options) args.insert(args.end(), {"-" + name, value});
    args.insert(args.end(), {"-f", input.format, "-i", input.location, "-frames:v", "1", "-f",
                             "rawvideo", "-pix_fmt", "bgra", file});
    return args;
}

TEST(ScreenSourceTest, FfmpegOpensTheDescriptionUnderXvfb) {
    const std::string xvfb = testsupport::programPath("Xvfb");
    const std::string ffmpeg = testsupport::programPath("ffmpeg");
    if (xvfb.empty() || ffmpeg.empty()) GTEST_SKIP() << "needs Xvfb and ffmpeg (scripts/deps.sh)";
    // Xvfb picks a free display and prints its number once it accepts clients.
    testsupport::Process server(
        xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    // Waits for the line's end, not just for output, so that a number delivered in pieces is not
    // read half way.
    ASSERT_TRUE(server.waitForOutput(
        [](const std::string& out, const std::string&) { return out.ends_with("\n"); }, 10s))
        << server.stderrText();
    const std::string display = ":" + server.stdoutLines().at(0);

    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/orvane-capture-screen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The right monitor ends exactly at the screen's corner: 640 + 384 = 1024 and 100 + 668 = 768.
    // One pixel more would no longer fit.
    const std::vector<Monitor> monitors = {{"left", QRect(0, 0, 640, 480)},
                                           {"right", QRect(640, 100, 384, 668)}};
    const auto sources = screenSources({display, "", "x11"}, monitors, "");
    ASSERT_EQ(sources.size(), 3u);
    for (const ScreenSource& source : sources) {
        const std::string file = dir + "/frame.bgra";
        testsupport::Process grab(ffmpeg, grabOne(*source.input, file));
        const auto status = grab.waitFor(20s);
        ASSERT_TRUE(status && status->exitedWith(0)) << source.key << ": " << grab.stderrText();
        // Choosing between a temporary and the monitors' own rectangles gives a new QRect, which
        // the reference keeps alive to the end of the loop body.
        const QRect& region = source.key == "screen"        ? QRect(0, 0, 1024, 768)
                              : source.key == "screen:left" ? monitors[0].geometry
                                                            : monitors[1].geometry;
        // BGRA takes four bytes a pixel and raw video has no header, so the size alone shows the
        // region: 640 x 480 x 4 = 1228800 for the left monitor, 384 x 668 x 4 = 1026048 for the
        // right.
        EXPECT_EQ(std::filesystem::file_size(file),
                  std::uintmax_t(region.width()) * region.height() * 4)
            << source.key;
    }

    // The region is what x11grab is asked for: one reaching past the screen is refused.
    const auto outside = screenSources(
        {display, "", "x11"}, {{"a", QRect(0, 0, 640, 480)}, {"b", QRect(640, 0, 640, 480)}}, "");
    // Entry 2 is monitor "b", which would reach to 640 + 640 = 1280 on a screen 1024 wide.
    testsupport::Process refused(ffmpeg, grabOne(*outside[2].input, dir + "/refused.bgra"));
    const auto status = refused.waitFor(20s);
    // ffmpeg has to exit by itself with an error; running into the time limit does not count as a
    // refusal.
    EXPECT_TRUE(status && !status->exitedWith(0));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::capture
