// Tests of the frame stream reader: header checks, ends and truncation, pipes, storage reuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "AllocationCounter.h"
#include "bridge/FrameStream.h"
#include "common/Geometry.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A header built field by field, independent of encodeHeader.
struct HeaderFields {
    std::string magic = "ORFH";
    std::uint32_t version = 1, width = 1280, height = 720, bytesPerRow = 5120, payload = 3'686'400;
    std::uint64_t sequence = 0;
    bool bigEndian = false;
};

Bytes header(const HeaderFields& f) {
    Bytes out(f.magic.begin(), f.magic.end());
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = f.bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
            out.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    };
    for (std::uint32_t v : {f.version, f.width, f.height, f.bytesPerRow, f.payload}) put(v, 4);
    if (f.bigEndian) {
        put(f.sequence >> 32, 4);
        put(f.sequence & 0xFFFFFFFF, 4);
    } else {
        put(f.sequence, 8);
    }
    return out;
}

// Payload whose bytes depend on the position and on `salt`, so rows cannot be swapped unseen.
Bytes payload(std::uint8_t salt, std::size_t size = orvane::kFrameBytes) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + i / 5120 + salt);
    return out;
}

Bytes frame(std::uint64_t sequence, std::uint8_t salt = 0) {
    Bytes out = header({.sequence = sequence});
    const Bytes p = payload(salt);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Hands out at most `chunk` bytes per read and, when `failAtEnd`, fails instead of ending.
class ChunkedInput final : public orvane::Input {
  public:
    ChunkedInput(const Bytes& bytes, std::size_t chunk, bool failAtEnd = false)
        : bytes_(bytes), chunk_(chunk), failAtEnd_(failAtEnd) {}
    std::ptrdiff_t read(std::uint8_t* into, std::size_t count) override {
        const std::size_t n = std::min({count, chunk_, bytes_.size() - pos_});
        if (n == 0) return failAtEnd_ ? -1 : 0;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, into);
        pos_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

  private:
    const Bytes& bytes_;
    std::size_t chunk_;
    bool failAtEnd_;
    std::size_t pos_ = 0;
};

// What one readFrame call must do: return yes with a sequence, return no, or raise a code.
struct Yes {
    std::uint64_t sequence;
};
struct No {};
using Outcome = std::variant<Yes, No, std::string>;
const std::string InvalidHeader = "INVALID_FRAME_HEADER";
const std::string Truncated = "TRUNCATED_FRAME";

// Inputs are built when the case runs, so the table itself stays small.
struct Case {
    std::string name;
    std::function<Bytes()> input;
    std::vector<Outcome> outcomes;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Case> cases() {
    auto bad = [](std::string name, HeaderFields f) {
        return Case{std::move(name),
                    [f] {
                        return concat({header(f), payload(1)});
                    },
                    {InvalidHeader}};
    };
    auto withSequence = [](std::uint64_t seq) {
        return [seq] { return concat({header({.sequence = seq}), payload(1)}); };
    };
    std::vector<Case> all = {
        {"Empty", [] { return Bytes{}; }, {No{}}},
        {"EndAfterFullFrame", [] { return frame(5); }, {Yes{5}, No{}, No{}}},
        {"SequenceZero", [] { return frame(0); }, {Yes{0}, No{}}},
        bad("Version2", {.version = 2}),
        bad("Width1920", {.width = 1920}),
        bad("Height1080", {.height = 1080}),
        bad("BytesPerRow7680", {.bytesPerRow = 7680}),
        bad("Payload3686399", {.payload = 3'686'399}),
        bad("BigEndian", {.sequence = 3, .bigEndian = true}),
        bad("LowerCaseMagic", {.magic = "orfh"}),
        bad("OneLetterCase", {.magic = "ORFh"}),
        {"HeaderOnly", [] { return header({.sequence = 4}); }, {Truncated}},
        {"PayloadOneShort",
         [] {
             return concat({header({}), payload(0, orvane::kFrameBytes - 1)});
         },
         {Truncated}},
        {"TruncatedAfterGoodFrames",
         [] {
             return concat({frame(1), frame(2), header({.sequence = 3}), payload(0, 1000)});
         },
         {Yes{1}, Yes{2}, Truncated}},
        {"TenBytesAfterFrame",
         [] {
             return concat({frame(8), Bytes(10, 0x4F)});
         },
         {Yes{8}, InvalidHeader}},
        {"SequenceWords", withSequence(0x0000000200000001), {Yes{8'589'934'593}, No{}}},
        {"SequenceAllOnes", withSequence(~0ULL), {Yes{18'446'744'073'709'551'615ULL}, No{}}},
        {"RepeatedAndFalling",
         [] {
             return concat({frame(7), frame(7, 3), frame(2, 9)});
         },
         {Yes{7}, Yes{7}, Yes{2}, No{}}},
    };
    for (std::size_t n = 1; n < orvane::kFrameHeaderBytes; ++n) {
        all.push_back({"HeaderCutAt" + std::to_string(n),
                       [n] {
                           Bytes cut = header({});
                           cut.resize(n);
                           return cut;
                       },
                       {InvalidHeader}});
    }
    return all;
}

// Checks each outcome in turn; between calls the frame keeps what the last good read left.
void expectOutcomes(orvane::Input& input, const Bytes& bytes, const Case& c) {
    orvane::Frame frame;
    frame.sequence = 424242;  // must survive a refused header and a clean end
    std::uint64_t lastGood = frame.sequence;
    std::size_t consumed = 0;  // offset of the next frame in the input
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const Outcome& want = c.outcomes[i];
        if (const auto* code = std::get_if<std::string>(&want)) {
            try {
                orvane::readFrame(input, frame);
                ADD_FAILURE() << "expected " << *code;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), *code);
            }
            if (*code == InvalidHeader) {
                EXPECT_EQ(frame.sequence, lastGood);
            }
            return;  // nothing is read after an error
        }
        const bool got = orvane::readFrame(input, frame);
        if (std::holds_alternative<No>(want)) {
            EXPECT_FALSE(got);
            EXPECT_EQ(frame.sequence, lastGood);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(frame.sequence, std::get<Yes>(want).sequence);
        lastGood = frame.sequence;
        ASSERT_EQ(frame.pixels.size(), orvane::kFrameBytes);
        EXPECT_TRUE(std::equal(frame.pixels.begin(), frame.pixels.end(),
                               bytes.begin() + static_cast<std::ptrdiff_t>(consumed + 32)));
        consumed += 32 + orvane::kFrameBytes;
    }
}

class ReadFrameTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReadFrameTable, WholeReads) {
    const Bytes bytes = GetParam().input();
    orvane::MemoryInput input(bytes);
    expectOutcomes(input, bytes, GetParam());
}

// The same stream arriving in awkward pieces (as from a pipe) must read the same.
TEST_P(ReadFrameTable, PiecewiseReads) {
    const Bytes bytes = GetParam().input();
    ChunkedInput input(bytes, 4093);
    expectOutcomes(input, bytes, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFrameTable, ::testing::ValuesIn(cases()),
                         [](const auto& param) { return param.param.name; });

TEST(FrameHeader, WireLayoutIsLittleEndian) {
    const std::array<std::uint8_t, 32> expected = {
        'O',  'R',  'F', 'H', 1,    0,    0,    0, 0x00, 0x05, 0,    0,    0xD0, 0x02, 0,    0,
        0x00, 0x14, 0,   0,   0x00, 0x40, 0x38, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(orvane::encodeHeader(0x0807060504030201), expected);
    EXPECT_EQ(orvane::u32(expected.data() + 24), 0x04030201u);
    EXPECT_EQ(orvane::u32(std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}.data()), 0xFFFFFFFFu);
}

// A failing input is an error, never a clean end: before a header and inside a payload.
TEST(ReadFrameFailure, FailedInputIsNotAnEnd) {
    const Bytes none;
    ChunkedInput failsAtOnce(none, 64, /*failAtEnd=*/true);
    orvane::Frame frame;
    EXPECT_THROW(
        {
            try {
                orvane::readFrame(failsAtOnce, frame);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "INVALID_FRAME_HEADER");
                throw;
            }
        },
        std::runtime_error);

    const Bytes headerOnly = header({});
    ChunkedInput failsInPayload(headerOnly, 64, /*failAtEnd=*/true);
    try {
        orvane::readFrame(failsInPayload, frame);
        ADD_FAILURE() << "expected TRUNCATED_FRAME";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TRUNCATED_FRAME");
    }

    // A descriptor whose reads fail (a directory).
    const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    orvane::FdInput failing(dir);
    try {
        orvane::readFrame(failing, frame);
        ADD_FAILURE() << "expected INVALID_FRAME_HEADER";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "INVALID_FRAME_HEADER");
    }
    ::close(dir);
}

// ---- Pipes ---------------------------------------------------------------------------------

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) r = fds[0], w = fds[1];
    }
    ~Pipe() {
        closeWrite();
        if (r >= 0) ::close(r);
    }
    void closeWrite() {
        if (w >= 0) ::close(w);
        w = -1;
    }
    void writeAll(const std::uint8_t* p, std::size_t n) const {
        while (n > 0) {
            const ssize_t k = ::write(w, p, n);
            if (k <= 0) return;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    }
};

// Writes `bytes` in pieces of varying size, then closes the pipe.
void writeInPieces(Pipe& pipe, const Bytes& bytes) {
    static constexpr std::size_t sizes[] = {1, 3, 28, 5, 4096, 17, 65536, 999};
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < bytes.size(); ++i) {
        const std::size_t n = std::min(sizes[i % std::size(sizes)], bytes.size() - pos);
        pipe.writeAll(bytes.data() + pos, n);
        pos += n;
    }
    pipe.closeWrite();
}

// Blocks until thread `tid` of this process waits inside a system call (read or poll here), or
// has ended.
void waitUntilInSyscall(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (;;) {
        std::ifstream file(path);
        if (!file) return;
        std::string line;
        std::getline(file, line);
        // "running" while in user space; otherwise the number of the system call it waits in.
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) return;
        std::this_thread::yield();
    }
}

TEST(ReadFramePipe, FramesInSmallPiecesReuseOneBuffer) {
    Pipe pipe;
    ASSERT_GE(pipe.r, 0);
    const Bytes stream = concat({frame(11, 1), frame(12, 2), frame(13, 3)});
    const Bytes expected[] = {payload(1), payload(2), payload(3)};
    std::thread writer([&] { writeInPieces(pipe, stream); });

    orvane::FdInput input(pipe.r);
    orvane::Frame frame;
    ASSERT_TRUE(orvane::readFrame(input, frame));
    EXPECT_EQ(frame.pixels, expected[0]);
    const std::uint8_t* storage = frame.pixels.data();
    const int allocationsAfterFirst = orvane::testing::largeAllocations();
    for (std::uint64_t seq : {12, 13}) {
        ASSERT_TRUE(orvane::readFrame(input, frame));
        EXPECT_EQ(frame.sequence, seq);
        EXPECT_EQ(frame.pixels, expected[seq - 11]);
    }
    EXPECT_EQ(frame.pixels.data(), storage);
    EXPECT_EQ(orvane::testing::largeAllocations(), allocationsAfterFirst);
    EXPECT_FALSE(orvane::readFrame(input, frame));
    writer.join();
}

std::atomic<int> signalsHandled{0};
extern "C" void countSignal(int) {
    ++signalsHandled;
}

// A read interrupted by a signal (installed without SA_RESTART) is resumed, not taken as failure;
// a non-blocking descriptor is waited on rather than failing with EAGAIN. The reader waits in the
// kernel on an empty pipe when the signal comes; then a header alone arrives, so a resumed read
// ends in TRUNCATED_FRAME and a read that gave up ends in INVALID_FRAME_HEADER.
TEST(ReadFramePipe, InterruptedAndNonBlockingReadsWait) {
    struct sigaction sa {};
    sa.sa_handler = countSignal;
    sa.sa_flags = 0;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        Pipe pipe;
        if (nonBlocking) ::fcntl(pipe.r, F_SETFL, ::fcntl(pipe.r, F_GETFL) | O_NONBLOCK);
        std::atomic<pid_t> readerTid{0};
        std::atomic<bool> done{false};
        std::string error;
        std::thread reader([&] {
            readerTid = ::gettid();
            orvane::FdInput input(pipe.r);
            orvane::Frame f;
            try {
                orvane::readFrame(input, f);
            } catch (const std::exception& e) {
                error = e.what();
            }
            done = true;
        });
        while (readerTid == 0) std::this_thread::yield();
        waitUntilInSyscall(readerTid);
        const int before = signalsHandled;
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        // The signal must be handled before data comes, or the read would simply succeed.
        while (signalsHandled == before && !done) std::this_thread::yield();
        writeInPieces(pipe, header({.sequence = 99}));
        reader.join();
        EXPECT_EQ(error, "TRUNCATED_FRAME");
    }
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(EnlargePipe, GrowsPipesAndLeavesOtherFilesAlone) {
    Pipe pipe;
    std::ifstream limitFile("/proc/sys/fs/pipe-max-size");
    std::size_t limit = 1 << 20;
    limitFile >> limit;
    EXPECT_GE(orvane::enlargePipe(pipe.r), std::min<std::size_t>(limit, 1 << 20));

    const int file = ::open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(file, 0);
    EXPECT_EQ(orvane::enlargePipe(file), 0u);
    ::close(file);
}

}  // namespace
