// orvane-camerapage: a page on 127.0.0.1 that shows the camera in a browser, through
// getUserMedia, and reports what the browser showed.
//
//   orvane-camerapage --first-sequence 1000 --count 1800 --pictures 5 &
//   chromium --headless ... http://127.0.0.1:PORT/     # PORT from the first line printed
//
// The page asks for the camera at 1280 x 720, plays it in a <video>, and posts what the video
// shows, drawn into a canvas and read back as RGBA, every 100 ms. Each posted canvas is matched
// against the written test pictures (orvane-framewriter --pattern, sequences first .. first +
// count - 1) and printed as one JSON line. Once --pictures distinct written pictures were seen,
// the page is told to stop posting. The first canvas that shows a written picture stays on the
// page, over the video, and the page's load event waits until it is there (a held image request):
// a browser's own --screenshot, taken at load, shows that picture however late it comes.
//
// Lines on stdout:
//   {"listening":"http://127.0.0.1:PORT/"}
//   {"track":{"label":...,"settings":{...}}}     the camera track the browser got
//   {"error":"NotFoundError: ..."}                getUserMedia or playing failed
//   {"canvas":N,"width":W,"height":H,"kind":"picture"|"black"|"other","picture":P,"psnr":dB,
//    "nextPsnr":dB}
//   {"enough":true}                                after --pictures distinct pictures
//
//   orvane-camerapage --match FILE --first-sequence S --count N
// matches one raw 1280 x 720 RGBA picture (a screenshot converted with ffmpeg; - for stdin),
// prints its line and exits 0 when it is a written picture, 1 otherwise.
#include <httplib.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/Geometry.h"
#include "contrib/camerapage/PictureMatch.h"

// The HTTP server library is not built with ThreadSanitizer: the atomics its threads synchronise
// with are invisible to it, so what it reports inside that library are not races of this program.
#if defined(__SANITIZE_THREAD__)
#define ORVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVANE_TSAN 1
#endif
#endif
#ifdef ORVANE_TSAN
extern "C" const char* __tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}
#endif

namespace {

using orvane::camerapage::Kind;
using orvane::camerapage::Match;
using orvane::camerapage::PictureMatcher;

constexpr const char* kPage = R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Orvane Camera</title>
<style>
html, body { margin: 0; background: #000; overflow: hidden; }
video { display: block; width: 1280px; height: 720px; }
#shown { position: absolute; left: 0; top: 0; width: 1280px; height: 720px; visibility: hidden; }
</style>
</head>
<body>
<video id="camera" autoplay muted playsinline></video>
<canvas id="shown"></canvas>
<img src="/shown" alt="" style="display: none">
<script>
const post = (path, body) => fetch(path, {method: 'POST', body}).then(r => r.text());
async function run() {
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({video: {width: 1280, height: 720}});
  } catch (e) {
    await post('/error', e.name + ': ' + e.message);
    return;
  }
  const track = stream.getVideoTracks()[0];
  await post('/track', JSON.stringify({label: track.label, settings: track.getSettings()}));
  const video = document.getElementById('camera');
  video.srcObject = stream;
  try { await video.play(); } catch (e) { await post('/error', 'play: ' + e.message); }
  const canvas = document.createElement('canvas');
  const context = canvas.getContext('2d', {willReadFrequently: true});
  const shown = document.getElementById('shown');
  for (;;) {
    await new Promise(done => setTimeout(done, 100));
    if (video.readyState < 2 || !video.videoWidth) continue;
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    context.drawImage(video, 0, 0);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    const answer = await post('/canvas?width=' + canvas.width + '&height=' + canvas.height, pixels);
    const [next, kind] = answer.split(' ');
    if (kind === 'picture' && shown.style.visibility !== 'visible') {
      shown.width = canvas.width;
      shown.height = canvas.height;
      shown.getContext('2d').drawImage(canvas, 0, 0);
      shown.style.visibility = 'visible';
      await post('/shown', '');
    }
    if (next !== 'more') break;
  }
}
run();
</script>
</body>
</html>
)html";

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Black:
            return "black";
        case Kind::Picture:
            return "picture";
        case Kind::Other:
            return "other";
    }
    return "other";
}

nlohmann::json describe(const Match& m) {
    nlohmann::json line{{"kind", kindName(m.kind)},
                        {"psnr", std::round(m.psnr * 10) / 10},
                        {"nextPsnr", std::round(m.nextPsnr * 10) / 10}};
    if (m.picture) line["picture"] = *m.picture;
    return line;
}

// Lines on stdout, one writer at a time, flushed at once (a test reads them as they come).
class Output {
  public:
    void line(const nlohmann::json& j) {
        std::lock_guard lock(mutex_);
        std::cout << j.dump() << '\n' << std::flush;
    }

  private:
    std::mutex mutex_;
};

int matchFile(const std::string& file, PictureMatcher& matcher) {
    std::string bytes;
    if (file == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "orvane-camerapage: cannot read " << file << '\n';
            return 2;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (bytes.size() != orvane::kFrameBytes) {
        std::cerr << "orvane-camerapage: " << file << " holds " << bytes.size()
                  << " bytes, not one 1280x720 RGBA picture (" << orvane::kFrameBytes << ")\n";
        return 2;
    }
    const Match m =
        matcher.match({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    std::cout << describe(m).dump() << '\n';
    return m.kind == Kind::Picture ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "A localhost page that shows the camera in a browser and matches what it shows "
        "against the written test pictures."};
    std::uint64_t first = 0, count = 1800;
    std::size_t pictures = 5;
    int port = 0;
    double holdSeconds = 60;
    std::string matchPath;
    app.add_option("--first-sequence", first, "number of the first written test picture");
    app.add_option("--count", count, "how many test pictures were written")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{100000}));
    app.add_option("--pictures", pictures,
                   "distinct written pictures to see before the page stops posting")
        ->check(CLI::PositiveNumber);
    app.add_option("--port", port, "port on 127.0.0.1 (0: any free one)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--hold", holdSeconds,
                   "seconds the page's load event waits at most for a written picture")
        ->check(CLI::PositiveNumber);
    app.add_option("--match", matchPath,
                   "match one raw 1280x720 RGBA picture (- for stdin) and exit");
    CLI11_PARSE(app, argc, argv);

    PictureMatcher matcher(first, count);
    if (!matchPath.empty()) return matchFile(matchPath, matcher);

    Output out;
    std::mutex mutex;
    std::condition_variable shown;
    bool pictureShown = false;         // guarded by mutex: the page shows a written picture
    std::set<std::uint64_t> distinct;  // guarded by mutex
    std::uint64_t canvases = 0;        // guarded by mutex

    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kPage, "text/html; charset=utf-8");
    });
    server.Get("/shown", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        shown.wait_for(lock, std::chrono::duration<double>(holdSeconds),
                       [&] { return pictureShown; });
        res.status = 204;
    });
    server.Post("/shown", [&](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            pictureShown = true;
        }
        shown.notify_all();
        res.status = 204;
    });
    server.Post("/track", [&](const httplib::Request& req, httplib::Response& res) {
        out.line({{"track", nlohmann::json::parse(req.body, nullptr, false)}});
        res.status = 204;
    });
    server.Post("/error", [&](const httplib::Request& req, httplib::Response& res) {
        out.line({{"error", req.body}});
        res.status = 204;
    });
    server.Post("/canvas", [&](const httplib::Request& req, httplib::Response& res) {
        const auto number = [&](const char* key) {
            return req.has_param(key) ? std::strtoull(req.get_param_value(key).c_str(), nullptr, 10)
                                      : 0ull;
        };
        const std::uint64_t width = number("width"), height = number("height");
        nlohmann::json line;
        bool isPicture = false;
        std::unique_lock lock(mutex);
        line["canvas"] = canvases++;
        line["width"] = width;
        line["height"] = height;
        if (width == orvane::kFrameWidth && height == orvane::kFrameHeight &&
            req.body.size() == orvane::kFrameBytes) {
            const Match m = matcher.match(
                {reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()});
            line.update(describe(m));
            isPicture = m.kind == Kind::Picture;
            if (isPicture) distinct.insert(*m.picture);
        } else {
            line["kind"] = "other";
            line["bytes"] = req.body.size();
        }
        const bool enough = distinct.size() >= pictures;
        lock.unlock();
        out.line(line);
        if (enough) out.line({{"enough", true}});
        // What to do next, and whether this canvas was a written picture (the page then keeps it).
        res.set_content(std::string(enough ? "enough" : "more") + (isPicture ? " picture" : ""),
                        "text/plain");
    });

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "orvane-camerapage: cannot listen on 127.0.0.1:" << port << '\n';
        return 1;
    }
    out.line({{"listening", "http://127.0.0.1:" + std::to_string(bound) + "/"}});
    return server.listen_after_bind() ? 0 : 1;
}
