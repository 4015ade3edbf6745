// The camera in real browsers: a private desktop session (D-Bus, the portal, PipeWire and
// WirePlumber with portal access), the platform daemon with the activated extension (vcamext),
// feedbridge writing numbered
// test pictures, hostos-pipewire, and Chromium or Firefox ESR opening the camera with getUserMedia
// on a page served by orvane-camerapage. The page reads back what its <video> shows through a
// canvas; orvane-camerapage matches each canvas to the written pictures.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/PrivatePipeWire.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::binPath;
using testsupport::Env;
using testsupport::Process;

constexpr int kFirstPicture = 1000;
constexpr int kPictures = 1800;  // 60 s at 30 per second: far more than a browser needs
constexpr int kDistinct = 5;     // distinct written pictures a browser must show

struct Browser {
    const char* name;     // for test names
    const char* program;  // on PATH
    // Its command line for a headless run that opens `url`, with a fresh profile in `profile`.
    std::vector<std::string> (*args)(const std::string& url, const std::filesystem::path& profile);
};

std::vector<std::string> chromiumArgs(const std::string& url,
                                      const std::filesystem::path& profile) {
    std::vector<std::string> args{
        "--headless",
        // Cameras through the desktop portal and PipeWire, not V4L2.
        "--enable-features=WebRtcPipeWireCamera",
        // Answers the page's camera prompt with yes (the device stays the real one).
        "--use-fake-ui-for-media-stream",
        // Nothing reaches for a network this machine does not have, or for a GPU.
        "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.string(),
        "--window-size=1280,720"};
    // Its sandbox refuses to run as root.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    args.push_back(url);
    return args;
}

std::vector<std::string> firefoxArgs(const std::string& url, const std::filesystem::path& profile) {
    std::filesystem::create_directories(profile);
    std::ofstream prefs(profile / "user.js");
    prefs << R"(// Cameras through the desktop portal and PipeWire.
user_pref("media.webrtc.camera.allow-pipewire", true);
// No prompt for the camera; the real device, not a fake one.
user_pref("media.navigator.permission.disabled", true);
user_pref("media.navigator.streams.fake", false);
user_pref("media.autoplay.default", 0);
// Nothing reaches for a network this machine does not have.
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.safebrowsing.update.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
)";
    return {"--headless", "--no-remote", "--profile", profile.string(), url};
}

void PrintTo(const Browser& browser, std::ostream* os) {
    *os << browser.program;
}

const Browser kBrowsers[] = {
    {"Chromium", "chromium", chromiumArgs},
    {"FirefoxEsr", "firefox-esr", firefoxArgs},
};

class BrowserCamera : public testing::TestWithParam<Browser> {
  protected:
    void SetUp() override {
        program_ = testsupport::programPath(GetParam().program);
        if (program_.empty()) {
            GTEST_SKIP() << GetParam().program << " is not installed (scripts/deps.sh installs it)";
        }
        dir_ = std::filesystem::temp_directory_path() /
               ("browser-camera-" + std::to_string(::getpid()) + "-" + GetParam().name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "home");

        desktop_ = std::make_unique<testsupport::PrivatePipeWire>(
            testsupport::PrivatePipeWireOptions{.desktop = true});
        // The camera as a user installs it: extmanager activates the extension (approved at once
        // here), and the daemon starts vcamext.
        daemon_ = std::make_unique<testsupport::PrivateDaemon>(
            Env{{"HOSTOS_TRUST_ANCHORS", ORVANE_TEST_TRUST_ANCHORS}, {"HOSTOS_AUTO_APPROVE", "1"}});
        Process activate(std::string(ORVANE_APP) + "/Contents/MacOS/extmanager", {"activate"},
                         daemon_->env());
        const auto activated = activate.waitFor(30s);
        ASSERT_TRUE(activated && activated->exitedWith(0) &&
                    activate.stdoutText().find(R"({"state":"completed"})") != std::string::npos)
            << activate.stdoutText() << activate.stderrText() << daemon_->log();
        export_ = std::make_unique<Process>(binPath("hostos-pipewire"), std::vector<std::string>{},
                                            env());
        ASSERT_TRUE(export_->waitForOutput(
            [](const std::string&, const std::string& err) {
                return err.find("as PipeWire node") != std::string::npos;
            },
            20s))
            << "hostos-pipewire did not publish the camera: " << export_->stderrText()
            << daemon_->log();
        // The node's name as the export logged it: "... as PipeWire node NAME (id N)".
        const std::string log = export_->stderrText();
        const std::string published = "as PipeWire node ";
        const auto from = log.find(published) + published.size();
        const std::string node = log.substr(from, log.find(' ', from) - from);
        ASSERT_TRUE(desktop_->waitForNode(node)) << log << desktop_->log();
        page_ = std::make_unique<Process>(
            binPath("orvane-camerapage"),
            std::vector<std::string>{"--first-sequence", std::to_string(kFirstPicture), "--count",
                                     std::to_string(kPictures), "--pictures",
                                     std::to_string(kDistinct)});
        ASSERT_TRUE(page_->waitForOutput(
            [](const std::string& out, const std::string&) {
                return out.find('\n') != std::string::npos;
            },
            10s))
            << page_->stderrText();
        url_ = nlohmann::json::parse(page_->stdoutLines().at(0)).at("listening");
    }

    void TearDown() override {
        stopBrowser();
        page_.reset();
        writer_.reset();
        export_.reset();
        daemon_.reset();
        desktop_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // The desktop session and the platform daemon, as a desktop application sees both.
    Env env() const {
        Env e = daemon_->env();
        for (const auto& entry : desktop_->env()) e.push_back(entry);
        e.emplace_back("HOME", (dir_ / "home").string());
        return e;
    }

    // feedbridge writing the numbered pictures at 30 per second; their first is acknowledged.
    void startWriter() {
        writer_ = std::make_unique<Process>(
            "/bin/bash",
            std::vector<std::string>{"-o", "pipefail", "-c",
                                     "exec " + binPath("orvane-framewriter") + " --pattern " +
                                         std::to_string(kPictures) + " --first-sequence " +
                                         std::to_string(kFirstPicture) + " --fps 30 | exec " +
                                         binPath("feedbridge") + " stream"},
            daemon_->env());
        ASSERT_TRUE(writer_->waitForOutput(
            [](const std::string& out, const std::string&) {
                return out.find("{\"ack\":") != std::string::npos;
            },
            20s))
            << "feedbridge writes no pictures: " << writer_->stdoutText() << writer_->stderrText();
    }

    // In a session of its own (setsid does not fork here: the child is no group leader), so
    // that the browser and every process it started end together.
    void startBrowser(int attempt) {
        std::vector<std::string> args{program_};
        for (auto& a : GetParam().args(url_, dir_ / ("profile-" + std::to_string(attempt)))) {
            args.push_back(std::move(a));
        }
        browser_ = std::make_unique<Process>("/usr/bin/setsid", std::move(args), env());
    }
    void stopBrowser() {
        if (!browser_) return;
        const pid_t group = browser_->pid();
        ::kill(-group, SIGTERM);
        if (!browser_->waitFor(10s)) browser_->kill(SIGKILL);
        browser_->waitFor(5s);
        ::kill(-group, SIGKILL);  // anything of it still there
    }

    std::string diagnostics() const {
        std::string text = "\npage: " + page_->stdoutText() + page_->stderrText();
        if (browser_) {
            const std::string err = browser_->stderrText();
            text += "\nbrowser: " + err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
        }
        return text + "\nhostos-pipewire: " + export_->stderrText() +
               "\nsession: " + desktop_->log();
    }

    std::string program_;
    std::filesystem::path dir_;
    std::unique_ptr<testsupport::PrivatePipeWire> desktop_;
    std::unique_ptr<testsupport::PrivateDaemon> daemon_;
    std::unique_ptr<Process> export_;
    std::unique_ptr<Process> writer_;
    std::unique_ptr<Process> page_;
    std::unique_ptr<Process> browser_;
    std::string url_;
};

TEST_P(BrowserCamera, GetUserMediaShowsTheMovingTestPicture) {
    // On a loaded machine the browser can look for cameras before the portal's PipeWire connection
    // may see the camera, and answers "Requested device not found": it is asked again, up to three
    // times, as a person would reload the page.
    const auto errors = [](const std::string& out) {
        std::size_t n = 0;
        for (auto at = out.find("{\"error\":"); at != std::string::npos;
             at = out.find("{\"error\":", at + 1)) {
            ++n;
        }
        return n;
    };
    int notFound = 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const std::size_t before = errors(page_->stdoutText());
        startBrowser(attempt);
        // The camera shows black until the pictures come, which start once the browser has it.
        ASSERT_TRUE(page_->waitForOutput(
            [&](const std::string& out, const std::string&) {
                return out.find("{\"track\":") != std::string::npos || errors(out) > before;
            },
            60s))
            << "the browser did not open the camera within 60 s" << diagnostics();
        if (page_->stdoutText().find("{\"track\":") != std::string::npos ||
            page_->stdoutText().find("NotFoundError", 0) == std::string::npos || attempt == 3) {
            break;
        }
        ++notFound;
        stopBrowser();
    }
    startWriter();
    // Only an error of the last attempt ends the wait: the earlier ones asked again.
    const std::size_t earlierErrors = errors(page_->stdoutText());
    const bool enough = page_->waitForOutput(
        [&](const std::string& out, const std::string&) {
            return out.find("{\"enough\":true}") != std::string::npos ||
                   errors(out) > earlierErrors;
        },
        60s);
    ASSERT_TRUE(enough) << "the browser showed fewer than " << kDistinct
                        << " written pictures within 60 s" << diagnostics();

    std::optional<nlohmann::json> track;
    std::vector<nlohmann::json> canvases;
    for (const std::string& text : page_->stdoutLines()) {
        const auto line = nlohmann::json::parse(text);
        if (line.contains("error") && notFound > 0 &&
            line["error"].get<std::string>().starts_with("NotFoundError")) {
            --notFound;  // an attempt asked again
            continue;
        }
        ASSERT_FALSE(line.contains("error")) << line.dump() << diagnostics();
        if (line.contains("track")) track = line["track"];
        if (line.contains("canvas")) canvases.push_back(line);
    }
    ASSERT_TRUE(track) << diagnostics();
    EXPECT_EQ((*track)["label"], "Orvane Camera");
    EXPECT_EQ((*track)["settings"]["width"], 1280);
    EXPECT_EQ((*track)["settings"]["height"], 720);

    // Every canvas is a written picture (black only while none has arrived yet or the camera's
    // freshness rule held), the pictures in the order written, and more than one: it moves.
    std::set<std::int64_t> distinct;
    std::int64_t last = -1;
    for (const auto& canvas : canvases) {
        EXPECT_EQ(canvas["width"], 1280) << canvas.dump();
        EXPECT_EQ(canvas["height"], 720) << canvas.dump();
        const std::string kind = canvas["kind"];
        EXPECT_TRUE(kind == "picture" || kind == "black")
            << "a canvas that is no written picture: " << canvas.dump();
        if (kind != "picture") continue;
        const std::int64_t picture = canvas["picture"];
        EXPECT_GE(picture, last) << "pictures out of order: " << canvas.dump();
        EXPECT_GE(canvas["psnr"].get<double>(), 35.0) << canvas.dump();
        last = picture;
        distinct.insert(picture);
    }
    EXPECT_GE(distinct.size(), std::size_t(kDistinct)) << diagnostics();
    // For the log: what this browser showed.
    double low = 99, high = 0;
    for (const auto& canvas : canvases) {
        if (canvas["kind"] != "picture") continue;
        low = std::min(low, canvas["psnr"].get<double>());
        high = std::max(high, canvas["psnr"].get<double>());
    }
    std::printf("%s: %zu canvases, %zu distinct written pictures, %.1f to %.1f dB\n",
                GetParam().program, canvases.size(), distinct.size(), low, high);
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserCamera, testing::ValuesIn(kBrowsers),
                         [](const testing::TestParamInfo<Browser>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
