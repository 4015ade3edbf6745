// A private daemon with the camera extension running against it, the writers that the tests aim
// at it, and the camera's output as a reader process logs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"

namespace signingtest {

using namespace std::chrono_literals;

// The test anchors: the test roots of SigningWorld plus the build's development root, which signed
// the deliverables. Also points this process at them.
const std::string& cameraTrustAnchors();

// One frame of the frame stream: header with `sequence` and a picture that differs per seed.
std::string patternFrame(std::uint64_t sequence, std::uint32_t seed);
// FNV-1a 64 of a frame's pixels, as the reader logs it (16 hex digits).
std::string pixelHash(const std::string& frame);
std::string blackHash();

class CameraUnderTest {
  public:
    // Starts hostosd (with further settings) and the extension at `extensionPath` (the built
    // vcamext by default) and waits until the camera shows its sink stream.
    explicit CameraUnderTest(std::optional<std::string> extensionPath = std::nullopt,
                             testsupport::Env settings = {});

    testsupport::Env env() const { return daemon_.env(); }
    testsupport::PrivateDaemon& daemon() { return daemon_; }
    testsupport::Process& extension() { return *extension_; }
    bool up() const { return up_; }
    std::string log() { return daemon_.log(); }

    // `feedbridge stream` from `path` (the built feedbridge by default), standard input a pipe.
    std::unique_ptr<testsupport::Process> startWriter(
        std::optional<std::string> path = std::nullopt);
    // The first line the writer prints ({"ready":true} or its error line), empty on timeout.
    static std::string firstLine(testsupport::Process& writer);

  private:
    testsupport::PrivateDaemon daemon_;
    std::unique_ptr<testsupport::Process> extension_;
    bool up_ = false;
};

// hostos-read on the camera, logging one JSON line per frame to a file.
class Reader {
  public:
    struct Frame {
        std::uint64_t index;
        std::int64_t pts;
        std::string hash;
    };
    Reader(const CameraUnderTest& camera, const std::string& logPath);
    // On the camera of the daemon that env points at (an installed extension's).
    Reader(const testsupport::Env& env, const std::string& logPath);
    std::vector<Frame> frames() const;
    // Waits until a frame with `hash` arrives after frame `after` (an index; -1: any); its index.
    std::optional<Frame> waitFor(const std::string& hash, std::int64_t after = -1,
                                 std::chrono::milliseconds timeout = 10s) const;

  private:
    std::string logPath_;
    std::unique_ptr<testsupport::Process> process_;
};

// Writes the picture of `seed` into `writer` (feedbridge stream) as frame `sequence`, and again as
// the next sequences while `reader` has not shown it after frame `after`: a reader slower than the
// camera skips frames, and a picture stays only 250 ms. Every frame written must be acked.
// The reader's frame that showed it (none when it never did) and the number of frames written.
struct Shown {
    std::optional<Reader::Frame> frame;
    int written = 0;
};
Shown writeUntilShown(testsupport::Process& writer, const Reader& reader, std::uint32_t seed,
                      std::uint64_t sequence, std::int64_t after = -1);

}  // namespace signingtest
