// Test support: run a real binary as a child process, feed its standard input, capture its output,
// wait for it with a timeout, signal it.
//
// Every child is forked from one long-lived helper thread and dies (SIGKILL) if the test process
// dies, so a crashed test leaves no children behind. A Process kills its child (SIGKILL) and reaps
// it in its destructor if it is still running. Timeouts here are safety nets for tests that cross
// processes, never a measure of behaviour.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// Environment entries given to a child in addition to (and overriding) the test's own environment.
using Env = std::vector<std::pair<std::string, std::string>>;

// How a child ended.
struct ExitStatus {
    bool signaled = false;
    int code = -1;   // exit status when !signaled
    int signal = 0;  // terminating signal when signaled
    bool exitedWith(int c) const { return !signaled && code == c; }
};

struct ProcessOptions {
    std::vector<std::string> args;  // argv[1..]
    Env env;
    // Standard input: these bytes, written by a helper thread, then closed. Without them and
    // without stdinPipe, standard input is /dev/null.
    std::optional<std::string> stdinBytes;
    // Keep standard input open as a pipe that the test writes with writeStdin and ends with
    // closeStdin.
    bool stdinPipe = false;
};

class Process {
  public:
    // Starts path with the options. A child that cannot be started exits at once with status 127.
    Process(std::string path, ProcessOptions options);
    Process(std::string path, std::vector<std::string> args, Env env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Writes to the child's standard input (stdinPipe only). False when the pipe is closed or
    // broken.
    bool writeStdin(std::string_view bytes);
    int stdinFd() const;  // the write end, -1 when not a pipe or closed
    void closeStdin();

    // Waits up to timeout for the child to end. The status once it has ended (also on later calls),
    // none when it still runs.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
    bool running();
    // Sends a signal to the child (no effect once it has been reaped).
    void kill(int signal);

    // Output captured so far (complete once waitFor has returned a status).
    std::string stdoutText() const;
    std::string stderrText() const;
    // Complete lines of standard output so far, without their line feeds.
    std::vector<std::string> stdoutLines() const;
    // Waits until standard output has a line equal to `line` (true), or the timeout passes or the
    // child's output ends without one (false).
    bool waitForStdoutLine(std::string_view line, std::chrono::milliseconds timeout);
    // Waits until the predicate, called with (stdout, stderr) whenever output arrives, holds.
    bool waitForOutput(const std::function<bool(const std::string&, const std::string&)>& done,
                       std::chrono::milliseconds timeout);

  private:
    void readOutput(int outFd, int errFd);
    void feedStdin(int fd, std::string bytes);

    std::string path_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<ExitStatus> status_;
    int stdinFd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;               // guarded by mutex_
    bool outputClosed_ = false;           // guarded by mutex_
    int wakeRead_ = -1, wakeWrite_ = -1;  // a byte on this pipe stops the reader
    std::thread reader_;
    std::thread feeder_;
};

// Polls cond every few milliseconds until it holds (true) or the timeout passes (false). For state
// that another process changes and that gives no event to wait on.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace testsupport
