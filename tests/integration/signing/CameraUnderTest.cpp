// The camera under test: daemon, extension, writers and a logging reader.
#include "CameraUnderTest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "SigningWorld.h"
#include "common/Identifiers.h"
#include "testsupport/Paths.h"

namespace signingtest {

namespace {
// Rows are packed with no padding: 1280 * 4 = 5120 bytes each, so a picture is 3,686,400 bytes and
// a whole frame, with its header, 3,686,432.
constexpr std::size_t kWidth = 1280, kHeight = 720, kRowBytes = kWidth * 4;
constexpr std::size_t kHeaderSize = 32;

// Stores the value least significant byte first, whatever the host's byte order. It overwrites in
// place and never grows the string, so offset + 4 must lie within it.
void putU32(std::string& out, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The cast to unsigned char matters: a sign-extended byte would flip the upper bits of the hash.
// Zero padding keeps the text at 16 digits, as hashes are compared as strings.
std::string hashOf(const char* pixels, std::size_t size) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ static_cast<unsigned char>(pixels[i])) * 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}
}  // namespace

const std::string& cameraTrustAnchors() {
    // The lambda runs once, on the first call; later calls return a reference to the same string.
    static const std::string anchors = [] {
        trustAnchorsOf(ORVANE_TEST_TRUST_ANCHORS);
        return SigningWorld::get().anchors();
    }();
    return anchors;
}

std::string patternFrame(std::uint64_t sequence, std::uint32_t seed) {
    std::string frame(kHeaderSize + kRowBytes * kHeight, '\0');
    frame.replace(0, 4, "ORFH");
    putU32(frame, 4, 1);
    putU32(frame, 8, kWidth);
    putU32(frame, 12, kHeight);
    putU32(frame, 16, kRowBytes);
    putU32(frame, 20, kRowBytes * kHeight);
    // The 64-bit sequence is split, low half first: 0x100000002 puts 2 at offset 24 and 1 at
    // offset 28.
    putU32(frame, 24, static_cast<std::uint32_t>(sequence));
    putU32(frame, 28, static_cast<std::uint32_t>(sequence >> 32));
    char* p = frame.data() + kHeaderSize;
    // Each byte keeps only the low 8 bits, so seeds that differ by a multiple of 256 give the same
    // picture. With seed 1 the first pixel is 37, 91, 1, 255.
    for (std::size_t y = 0; y < kHeight; ++y) {
        for (std::size_t x = 0; x < kWidth; ++x) {
            *p++ = static_cast<char>(x + seed * 37);
            *p++ = static_cast<char>(y + seed * 91);
            *p++ = static_cast<char>((x * y) ^ seed);
            *p++ = static_cast<char>(0xff);
        }
    }
    return frame;
}

// The header is left out, so one picture has the same hash under every sequence number.
std::string pixelHash(const std::string& frame) {
    return hashOf(frame.data() + kHeaderSize, frame.size() - kHeaderSize);
}

Shown writeUntilShown(testsupport::Process& writer, const Reader& reader, std::uint32_t seed,
                      std::uint64_t sequence, std::int64_t after) {
    std::string frame = patternFrame(sequence, seed);
    const std::string hash = pixelHash(frame);
    Shown shown;
    // The count rises only after a frame was acked and looked for. A picture first sent as 1000
    // and seen on the third try went out as 1000, 1001 and 1002, and written is 3.
    for (; shown.written < 30 && !shown.frame; ++shown.written) {
        const std::uint64_t number = sequence + static_cast<std::uint64_t>(shown.written);
        putU32(frame, 24, static_cast<std::uint32_t>(number));
        putU32(frame, 28, static_cast<std::uint32_t>(number >> 32));
        // A failed write skips the wait for the ack. Either failure is recorded without throwing
        // and ends the attempts, leaving the frame empty and this write uncounted.
        if (!writer.writeStdin(frame) ||
            !writer.waitForStdoutLine("{\"ack\":" + std::to_string(number) + "}", 10s)) {
            ADD_FAILURE() << "frame " << number << " was not acked: " << writer.stdoutText();
            return shown;
        }
        shown.frame = reader.waitFor(hash, after, 1s);
    }
    return shown;
}

std::string blackHash() {
    std::string pixels(kRowBytes * kHeight, '\0');
    // Black is opaque: the fourth byte of each pixel is 0xff, as in patternFrame, and the hash
    // would differ without it.
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = static_cast<char>(0xff);
    return hashOf(pixels.data(), pixels.size());
}

namespace {
testsupport::Env withAnchors(testsupport::Env settings) {
    settings.emplace_back("HOSTOS_TRUST_ANCHORS", cameraTrustAnchors());
    return settings;
}
}  // namespace

// The anchors join the settings before the daemon is constructed, and the extension then takes its
// environment from the daemon. Nothing is thrown when the camera fails to come up, so callers must
// check up() first.
CameraUnderTest::CameraUnderTest(std::optional<std::string> extensionPath,
                                 testsupport::Env settings)
    : daemon_(withAnchors(std::move(settings))) {
    extension_ = std::make_unique<testsupport::Process>(
        extensionPath.value_or(testsupport::binPath("vcamext")), std::vector<std::string>{},
        daemon_.env());
    up_ = testsupport::waitUntil(
        [&] {
            // Each poll runs a new status process, and only the exact line with both values true
            // counts as up.
            testsupport::Process status(testsupport::binPath("feedbridge"), {"status"},
                                        daemon_.env());
            return status.waitFor(5s) &&
                   status.stdoutText() == "{\"installed\":true,\"writable\":true}\n";
        },
        10s);
}

// Returns without waiting for the writer to be ready; firstLine does that waiting.
std::unique_ptr<testsupport::Process> CameraUnderTest::startWriter(
    std::optional<std::string> path) {
    testsupport::ProcessOptions options;
    options.args = {"stream"};
    options.env = daemon_.env();
    options.stdinPipe = true;
    return std::make_unique<testsupport::Process>(path.value_or(testsupport::binPath("feedbridge")),
                                                  options);
}

std::string CameraUnderTest::firstLine(testsupport::Process& writer) {
    // Waiting for the newline keeps a half-printed line from being taken for the answer.
    writer.waitForOutput([](const std::string& out,
                            const std::string&) { return out.find('\n') != std::string::npos; },
                         10s);
    const auto lines = writer.stdoutLines();
    return lines.empty() ? std::string() : lines.front();
}

Reader::Reader(const CameraUnderTest& camera, const std::string& logPath)
    : Reader(camera.env(), logPath) {}

Reader::Reader(const testsupport::Env& env, const std::string& logPath) : logPath_(logPath) {
    process_ = std::make_unique<testsupport::Process>(
        testsupport::binPath("hostos-read"),
        std::vector<std::string>{"--uid", std::string(orvane::CameraIdentifier), "--log", logPath,
                                 "--quiet"},
        env);
}

// Reads the whole log anew on each call; a log that does not exist yet gives an empty list.
std::vector<Reader::Frame> Reader::frames() const {
    std::vector<Frame> frames;
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions turned off, a cut-off line comes back as discarded instead of throwing,
        // and a later call can read it whole.
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_discarded() || !json.contains("fnv1a64")) continue;  // a line being written
        frames.push_back({json["frame"].get<std::uint64_t>(), json["pts"].get<std::int64_t>(),
                          json["fnv1a64"].get<std::string>()});
    }
    return frames;
}

// Polls the log and returns the first match in log order, or nothing on timeout.
std::optional<Reader::Frame> Reader::waitFor(const std::string& hash, std::int64_t after,
                                             std::chrono::milliseconds timeout) const {
    std::optional<Frame> found;
    testsupport::waitUntil(
        [&] {
            for (const auto& f : frames()) {
                // The index is cast to signed because comparing it unsigned would turn an `after`
                // of -1 into the largest value, and no frame would match.
                if (static_cast<std::int64_t>(f.index) > after && f.hash == hash) {
                    found = f;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

}  // namespace signingtest
