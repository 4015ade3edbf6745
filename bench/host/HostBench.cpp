// bench_host: what the camera host costs.
//
//  1. Round trip of one sink buffer: enqueue in this process, consumption by the test extension,
//     removal callback back here (over the writer's sink ring, or through the daemon's messages
//     with HOSTOS_SINK_RINGS=0); median and p99 in microseconds, and the daemon's wake-ups per
//     buffer (its threads' context switches), next to a bare SOCK_SEQPACKET ping-pong carrying one
//     descriptor between this process and a child; back to back, and paced (1 ms between rounds,
//     so that every thread on the way sleeps, as at 30 fps).
//  2. Fan-out: CPU time (utime + stime from /proc/<pid>/stat) of the daemon and of the test
//     extension per frame sent, with 1, 8 and 64 readers at 30 frames per second, 1280 x 720
//     frames, the same picture every time (as the camera's black frame), next to one cold frame
//     copy measured in the same run; the daemon's CPU per extra reader (from 8 to 64 readers) next
//     to what one pipe byte waking a sleeping process costs its writer, the floor of any wake.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/FrameCopy.h"
#include "hostos/cf.h"
#include "hostos/cmio.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"
#include "hostos/testing/Samples.h"
#include "testsupport/CpuTime.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"
#include "tools/common/DeviceCatalog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Stats {
    double median, p99;
    double wakeups = 0;  // of the daemon, per round
};

// Context switches of every thread of a process: each is a wake-up (or a preemption).
double contextSwitches(pid_t pid) {
    double n = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                n += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return n;
}

Stats stats(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

dispatch::Semaphore gRemoved = dispatch::semaphoreCreate(0);
void removed(cmio::ObjectID, void*, void*) {
    dispatch::semaphoreSignal(gRemoved);
}

Stats daemonRoundTrip(int iterations, bool paced) {
    testsupport::PrivateDaemon daemon;
    daemon.useInThisProcess();
    testsupport::Process ext(testsupport::binPath("hostos-test-extension"), {}, daemon.env());
    if (!ext.waitForStdoutLine("ready", 10s)) return {0, 0};
    std::vector<hostos::tools::DeviceInfo> devices;
    hostos::tools::listDevices(&devices);
    if (devices.empty() || devices.front().firstSink() == nullptr) return {0, 0};
    const cmio::ObjectID device = devices.front().id;
    const cmio::ObjectID sink = devices.front().firstSink()->id;
    cm::SimpleQueue queue;
    cmio::streamCopyBufferQueue(sink, &removed, nullptr, &queue);
    cmio::deviceStartStream(device, sink);
    std::vector<double> us;
    double switchesAt = 0;
    for (int i = 0; i < iterations + 50; ++i) {
        if (i == 50) switchesAt = contextSwitches(daemon.pid());
        cm::SampleBuffer s = hostos::testing::numberedSample(
            std::uint64_t(i));  // a new picture every time, as the bridge sends them
        // Paced: the extension's next request is waiting, as it is at the bridge's pace, and every
        // thread on the way has gone to sleep, as it has at 30 frames per second.
        if (paced) std::this_thread::sleep_for(1ms);
        auto t0 = Clock::now();
        cm::simpleQueueEnqueue(queue, s);
        dispatch::semaphoreWait(gRemoved, dispatch::TIME_FOREVER);
        auto t1 = Clock::now();
        if (i >= 50) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const double switches = contextSwitches(daemon.pid()) - switchesAt;
    cmio::deviceStopStream(device, sink);
    Stats st = stats(us);
    st.wakeups = switches / iterations;
    return st;
}

Stats socketPingPong(int iterations, bool paced) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(sv[0]);
        char buf[64];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        for (;;) {
            iovec iov{buf, sizeof buf};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(sv[1], &m, 0);
            if (n <= 0) ::_exit(0);
            int fd = -1;
            if (cmsghdr* c = CMSG_FIRSTHDR(&m)) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            iov.iov_len = std::size_t(n);
            m.msg_controllen = fd >= 0 ? CMSG_SPACE(sizeof(int)) : 0;
            ::sendmsg(sv[1], &m, 0);
            if (fd >= 0) ::close(fd);
        }
    }
    ::close(sv[1]);
    int memfd = ::memfd_create("bench", MFD_CLOEXEC);
    std::vector<double> us;
    char buf[64] = {};
    for (int i = 0; i < iterations + 50; ++i) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        iovec iov{buf, 48};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &memfd, sizeof memfd);
        if (paced) std::this_thread::sleep_for(1ms);
        auto t0 = Clock::now();
        ::sendmsg(sv[0], &m, 0);
        m.msg_controllen = sizeof control;
        ::recvmsg(sv[0], &m, 0);
        auto t1 = Clock::now();
        if (cmsghdr* r = CMSG_FIRSTHDR(&m)) {
            int back;
            std::memcpy(&back, CMSG_DATA(r), sizeof back);
            ::close(back);
        }
        if (i >= 50) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    ::close(sv[0]);
    ::waitpid(child, nullptr, 0);
    ::close(memfd);
    return stats(us);
}

// CPU time of a process from the scheduler, in microseconds (nanosecond resolution, where stat's
// utime and stime count clock ticks).
double schedUs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    in >> ns;
    return double(ns) / 1e3;
}

// The floor of what waking a reader costs whoever wakes it: 64 child processes each blocked in a
// read of a pipe of its own, woken 30 times a second by one byte each; this thread's CPU time per
// wake, in microseconds.
double wakeFloorUs(double seconds) {
    constexpr int kChildren = 64;
    std::vector<int> ends;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) break;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(p[1]);
            char byte;
            while (::read(p[0], &byte, 1) == 1) {
            }
            ::_exit(0);
        }
        ::close(p[0]);
        ends.push_back(p[1]);
        children.push_back(child);
    }
    const auto threadUs = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
    };
    std::this_thread::sleep_for(200ms);
    const int rounds = int(seconds * 30);
    double spent = 0;
    auto next = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        next += std::chrono::microseconds(33'333);
        std::this_thread::sleep_until(next);
        const double t0 = threadUs();
        for (int fd : ends) (void)!::write(fd, "x", 1);
        spent += threadUs() - t0;
    }
    for (int fd : ends) ::close(fd);
    for (pid_t c : children) ::waitpid(c, nullptr, 0);
    return spent / (double(rounds) * double(ends.size()));
}

// The daemon's CPU per frame (schedstat), in microseconds; 0 when the extension did not start.
double fanOut(int readers, double seconds, double coldCopy) {
    testsupport::PrivateDaemon daemon;
    testsupport::Process ext(testsupport::binPath("hostos-test-extension"),
                             {"--static-frame", "--size", "1280x720"}, daemon.env());
    if (!ext.waitForStdoutLine("ready", 10s)) return 0;
    std::vector<std::unique_ptr<testsupport::Process>> clients;
    for (int i = 0; i < readers; ++i) {
        clients.push_back(std::make_unique<testsupport::Process>(
            testsupport::binPath("hostos-test-client"),
            std::vector<std::string>{"read", "--uid", "hostos.test.camera", "--frames",
                                     "100000000"},
            daemon.env()));
    }
    for (auto& c : clients) c->waitForStdoutLine("started", 20s);
    std::this_thread::sleep_for(500ms);  // settle: every reader has its surface
    const auto cpuUs = [](pid_t pid) { return testsupport::cpuTime(pid).total() * 1e6; };
    const double d0 = cpuUs(daemon.pid()), e0 = cpuUs(ext.pid());
    const double ds0 = schedUs(daemon.pid()), es0 = schedUs(ext.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double d1 = cpuUs(daemon.pid()), e1 = cpuUs(ext.pid());
    const double ds1 = schedUs(daemon.pid()), es1 = schedUs(ext.pid());
    const double frames = seconds * 30;
    std::printf(
        "fan-out %2d readers, CPU per frame: daemon %6.1f us (stat), %6.1f us (schedstat); "
        "extension %6.1f us (stat), %6.1f us (schedstat); %.0f frames\n",
        readers, (d1 - d0) / frames, (ds1 - ds0) / frames, (e1 - e0) / frames, (es1 - es0) / frames,
        frames);
    std::printf(
        "  => daemon CPU per frame, %d readers: %.0f us | reference one cold frame copy %.0f us "
        "| ratio %.3f\n",
        readers, (ds1 - ds0) / frames, coldCopy, (ds1 - ds0) / frames / coldCopy);
    return (ds1 - ds0) / frames;
}

}  // namespace

int main() {
    const int n = 1000;
    for (bool paced : {false, true}) {
        Stats sock = socketPingPong(n, paced);
        Stats host = daemonRoundTrip(n, paced);
        const char* how = paced ? "paced 1 ms" : "back to back";
        std::printf(
            "%-12s bare socket ping-pong with a descriptor: median %6.1f us, p99 %7.1f us\n", how,
            sock.median, sock.p99);
        std::printf(
            "%-12s enqueue to removal (sink path):          median %6.1f us, p99 %7.1f us, "
            "daemon wake-ups per buffer %.2f\n",
            how, host.median, host.p99, host.wakeups);
    }
    const double cold = bench::coldFrameCopyMicroseconds();
    std::printf(
        "one cold frame copy (neither side in cache): %.1f us; one warm frame copy: %.1f us\n",
        cold, bench::warmFrameCopyMicroseconds());
    std::vector<double> perFrame;
    for (int readers : {1, 8, 64}) perFrame.push_back(fanOut(readers, 6.0, cold));
    const double wake = wakeFloorUs(4.0);
    const double perReader = (perFrame[2] - perFrame[1]) / (64 - 8);
    std::printf(
        "  => daemon CPU per extra reader per frame (8 to 64 readers): %.1f us | reference one "
        "pipe byte waking a sleeping process %.1f us | ratio %.3f\n",
        perReader, wake, perReader / wake);
    return 0;
}
