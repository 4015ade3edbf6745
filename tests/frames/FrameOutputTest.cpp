// The frame writer's output: the pipe enlarged to the system's maximum, frames that read back
// through the bridge's reader, and a reader that goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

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

TEST(FrameOutput, WritesFramesTheBridgeReadsAndRepeatsWithoutRepainting) {
    Pipe pipe;
    FrameOutput out(FrameOutput::Mode::Frames, pipe.fds[1], nullptr, 41);
    std::fill(out.picture().begin(), out.picture().end(), std::uint8_t(0x5a));
    std::thread writer([&] {
        EXPECT_TRUE(out.write());
        EXPECT_TRUE(out.write());  // the same picture, the next sequence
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
