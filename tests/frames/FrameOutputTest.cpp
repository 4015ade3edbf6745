// The frame writer's output: the pipe enlarged to the system's maximum, frames that read back
// through the bridge's reader byte for byte whether they go to a pipe (as pages handed over) or a
// file (copied), a picture never repainted while the pipe still holds it, a non-blocking pipe
// that takes a frame in pieces, and a reader that goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "bridge/FrameStream.h"
#include "common/Geometry.h"
#include "frames/FrameOutput.h"

namespace orvane::frames {
namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void closeRead() {
        ::close(fds[0]);
        fds[0] = -1;
    }
};

TEST(FrameOutput, EnlargesThePipeToTheSystemMaximum) {
    long maximum = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> maximum;
    ASSERT_GT(maximum, 0);
    Pipe pipe;
    EXPECT_EQ(enlargePipeToMaximum(pipe.fds[1]), std::size_t(maximum));
    EXPECT_EQ(::fcntl(pipe.fds[1], F_GETPIPE_SZ), maximum);
    // Not a pipe: left alone.
    const int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(enlargePipeToMaximum(file), 0u);
    ::close(file);
}

// Exactly `count` bytes from `fd`, fewer only at its end.
std::vector<std::uint8_t> readBytes(int fd, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, bytes.data() + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    bytes.resize(got);
    return bytes;
}

std::vector<std::uint8_t> frameBytes(std::uint64_t sequence, std::uint8_t fill) {
    const auto header = orvane::encodeHeader(sequence);
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.resize(orvane::kFrameHeaderBytes + orvane::kFrameBytes, fill);
    return bytes;
}

TEST(FrameOutput, WritesFramesTheBridgeReadsAndRepeatsWithoutRepainting) {
    Pipe pipe;
    FrameOutput out(FrameOutput::Mode::Frames, pipe.fds[1], nullptr, 41);
    std::fill(out.picture().begin(), out.picture().end(), std::uint8_t(0x5a));
    std::thread writer([&] {
        EXPECT_TRUE(out.write());
        EXPECT_TRUE(out.writeAgain());  // the same picture, the next sequence
        ::close(pipe.fds[1]);
        pipe.fds[1] = -1;
    });
    orvane::FdInput input(pipe.fds[0]);
    orvane::Frame frame;
    std::vector<std::uint64_t> sequences;
    while (orvane::readFrame(input, frame)) {
        sequences.push_back(frame.sequence);
        EXPECT_EQ(frame.pixels, std::vector<std::uint8_t>(orvane::kFrameBytes, 0x5a));
    }
    writer.join();
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{41, 42}));
    EXPECT_EQ(out.written(), 2u);
}

TEST(FrameOutput, IntoAFileThePictureKeepsItsBytesAndTheStreamIsTheSame) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        FrameOutput out(FrameOutput::Mode::Frames, ::fileno(file), nullptr, 7);
        std::fill(out.picture().begin(), out.picture().end(), std::uint8_t(0x33));
        EXPECT_TRUE(out.write());
        EXPECT_TRUE(out.write());  // not repainted: a file took a copy
        EXPECT_TRUE(out.writeAgain());
    }
    ASSERT_EQ(::lseek(::fileno(file), 0, SEEK_SET), 0);
    for (std::uint64_t sequence : {7, 8, 9}) {
        EXPECT_EQ(readBytes(::fileno(file), orvane::kFrameHeaderBytes + orvane::kFrameBytes),
                  frameBytes(sequence, 0x33))
            << sequence;
    }
    EXPECT_TRUE(readBytes(::fileno(file), 1).empty());
    std::fclose(file);
}

// The writer paints each picture while the pipe still holds the end of the one before (the reader
// has read all but `tail` bytes of it) or after it drained the pipe, and writes the held picture
// once more now and then. Every frame reads back exactly as painted: no buffer the pipe held was
// painted again, and a drained one is painted again at once (it is still in cache).
TEST(FrameOutput, APictureThePipeStillHoldsIsNeverRepainted) {
    Pipe pipe;
    ASSERT_GT(enlargePipeToMaximum(pipe.fds[1]), 0u);
    constexpr std::size_t kTail = 64 * 1024;  // left in the pipe: 16 of its pages
    constexpr int kFrames = 12;
    const auto fillOf = [](int i) { return std::uint8_t(17 * i + 1); };
    // Frame i is written again (not repainted) when i % 4 == 3; i % 2 == 0 leaves a tail queued.
    const auto again = [](int i) { return i % 4 == 3; };
    const auto queued = [](int i) { return i % 2 == 0; };

    FrameOutput out(FrameOutput::Mode::Frames, pipe.fds[1], nullptr, 100);
    std::mutex mutex;
    std::condition_variable changed;
    int mayPaint = 0, painted = -1;
    std::vector<const std::uint8_t*> paintedInto(kFrames);
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return mayPaint >= i; });
            }
            if (!again(i)) {
                std::fill(out.picture().begin(), out.picture().end(), fillOf(i));
                paintedInto[std::size_t(i)] = out.picture().data();
            }
            {
                std::lock_guard lock(mutex);
                painted = i;
            }
            changed.notify_all();
            EXPECT_TRUE(again(i) ? out.writeAgain() : out.write()) << i;
        }
        ::close(pipe.fds[1]);
        pipe.fds[1] = -1;
    });

    int fill = 0;
    const std::size_t frame = orvane::kFrameHeaderBytes + orvane::kFrameBytes;
    for (int i = 0; i < kFrames; ++i) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return painted >= i; });
        }
        if (!again(i)) fill = i;
        const bool leaveTail = queued(i) && i + 1 < kFrames;
        std::vector<std::uint8_t> bytes = readBytes(pipe.fds[0], leaveTail ? frame - kTail : frame);
        // The next picture is painted now, with the tail of this one in the pipe or none.
        {
            std::lock_guard lock(mutex);
            mayPaint = i + 1;
        }
        changed.notify_all();
        if (leaveTail) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return painted >= i + 1; });
            }
            const auto tail = readBytes(pipe.fds[0], kTail);
            bytes.insert(bytes.end(), tail.begin(), tail.end());
        }
        EXPECT_TRUE(bytes == frameBytes(100 + std::uint64_t(i), fillOf(fill))) << "frame " << i;
    }
    EXPECT_TRUE(readBytes(pipe.fds[0], 1).empty());
    writer.join();
    EXPECT_EQ(out.written(), std::uint64_t(kFrames));
    // Painted after a drained pipe: into the buffer written just before, still warm.
    for (int i = 1; i < kFrames; ++i) {
        if (!again(i) && !again(i - 1) && !queued(i - 1)) {
            EXPECT_EQ(paintedInto[std::size_t(i)], paintedInto[std::size_t(i - 1)]) << i;
        }
    }
}

// A non-blocking pipe smaller than a frame (the application's, never waited for): each call hands
// over what fits and returns, the frame pending; nothing else goes meanwhile, the next picture is
// painted elsewhere, and the stream reads back whole. A reader that goes away mid-frame fails it.
TEST(FrameOutput, ANonBlockingPipeTakesWhatFitsAndTheRestWhenDrained) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    FrameOutput out(FrameOutput::Mode::Frames, pipe.fds[1], nullptr, 5);
    std::vector<std::uint8_t> stream;
    // The reader takes a page, the writer hands over what fits then, until the frame is out.
    const auto finish = [&] {
        for (int rounds = 0; out.pending(); ++rounds) {
            ASSERT_LT(rounds, 4000);
            const auto bytes = readBytes(pipe.fds[0], page);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
            ASSERT_TRUE(out.resume()) << errno;
        }
    };

    std::fill(out.picture().begin(), out.picture().end(), std::uint8_t(0x5a));
    const std::uint8_t* first = out.picture().data();
    ASSERT_TRUE(out.write());
    EXPECT_TRUE(out.pending());
    EXPECT_EQ(out.written(), 1u);
    errno = 0;
    EXPECT_FALSE(out.write());
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(out.writeAgain());
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(out.written(), 1u);
    finish();
    // The pipe is full again: the frame written again waits from its header on.
    ASSERT_TRUE(out.writeAgain());
    EXPECT_TRUE(out.pending());
    // Even with the pipe drained, the buffer whose bytes are still to come is not painted.
    int queued = 0;
    ASSERT_EQ(::ioctl(pipe.fds[0], FIONREAD, &queued), 0);
    const auto drained = readBytes(pipe.fds[0], std::size_t(queued));
    stream.insert(stream.end(), drained.begin(), drained.end());
    EXPECT_NE(out.picture().data(), first);
    std::fill(out.picture().begin(), out.picture().end(), std::uint8_t(0x77));
    ASSERT_TRUE(out.resume());
    finish();
    ASSERT_TRUE(out.write());
    finish();
    const std::size_t frame = orvane::kFrameHeaderBytes + orvane::kFrameBytes;
    const auto rest = readBytes(pipe.fds[0], 3 * frame - stream.size());
    stream.insert(stream.end(), rest.begin(), rest.end());
    std::vector<std::uint8_t> expected;
    for (const auto& [sequence, fill] : {std::pair{5, 0x5a}, {6, 0x5a}, {7, 0x77}}) {
        const auto bytes = frameBytes(std::uint64_t(sequence), std::uint8_t(fill));
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_TRUE(stream == expected);
    EXPECT_EQ(out.nextSequence(), 8u);

    ASSERT_TRUE(out.writeAgain());
    ASSERT_TRUE(out.pending());
    pipe.closeRead();
    errno = 0;
    EXPECT_FALSE(out.resume());
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(out.pending());
    std::signal(SIGPIPE, previous);
}

TEST(FrameOutput, AReaderThatWentAwayIsABrokenPipe) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.closeRead();
    FrameOutput out(FrameOutput::Mode::Frames, pipe.fds[1], nullptr, 0);
    errno = 0;
    EXPECT_FALSE(out.write());
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(out.written(), 0u);
    std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace orvane::frames
