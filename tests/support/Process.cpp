// Child processes for tests: spawned from one helper thread, with captured output.
#include "testsupport/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// Forks every child from one thread that lives as long as the test process, so that the children's
// parent-death signal fires only when the test process itself ends.
class Spawner {
  public:
    struct Request {
        const char* path;
        char* const* argv;
        char* const* envp;
        int in, out, err;
        pid_t pid = -1;
        bool done = false;
    };

    static Spawner& instance() {
        static Spawner* s = new Spawner();  // never destroyed: children may outlive static teardown
        return *s;
    }

    // Blocks until the helper thread has forked, which also keeps the queued request alive on the
    // caller's stack. Callers and helper share one condition variable, so notify_one could wake
    // the wrong waiter. Returns -1 when fork failed, as done is set then too.
    pid_t spawn(Request& r) {
        std::unique_lock lock(mutex_);
        queue_.push_back(&r);
        cv_.notify_all();
        cv_.wait(lock, [&] { return r.done; });
        return r.pid;
    }

  private:
    Spawner() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        pid_t self = ::getpid();
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return !queue_.empty(); });
            Request* r = queue_.front();
            queue_.pop_front();
            r->pid = ::fork();
            if (r->pid == 0) {
                // Child: only async-signal-safe calls until exec.
                ::dup2(r->in, 0);
                ::dup2(r->out, 1);
                ::dup2(r->err, 2);
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                // The death signal covers only a parent that ends after prctl. If the test process
                // ended between fork and prctl, the child already has another parent, the pids
                // differ and it leaves at once.
                if (::getppid() != self) ::_exit(127);
                // A signal mask survives both fork and exec; without this the program would start
                // with whatever the helper thread had blocked.
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                ::execve(r->path, r->argv, r->envp);
                ::_exit(127);
            }
            r->done = true;
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Request*> queue_;
};

// Both ends are close-on-exec from the start, so a child spawned for another Process can't keep a
// copy past its exec and hold back end of file. The copies dup2 makes in the child lack that flag.
void makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

Process::Process(std::string path, std::vector<std::string> args, Env env)
    : Process(std::move(path),
              ProcessOptions{std::move(args), std::move(env), std::nullopt, false}) {}

Process::Process(std::string path, ProcessOptions options) : path_(std::move(path)) {
    std::vector<std::string> argvStore;
    argvStore.push_back(path_);
    for (auto& a : options.args) argvStore.push_back(a);
    std::map<std::string, std::string> envMap;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        // Splits at the first equals sign: A=b=c gives name A and value b=c. The map holds one
        // value per name, so an entry in options.env replaces the inherited one.
        auto eq = kv.find('=');
        if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : options.env) envMap[k] = v;
    std::vector<std::string> envStore;
    for (auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    bool feed = options.stdinBytes.has_value();
    if (feed || options.stdinPipe) {
        makePipe(in);
    } else {
        in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        in[1] = -1;
    }
    makePipe(out);
    makePipe(err);

    Spawner::Request r{path_.c_str(), argv.data(), envp.data(), in[0], out[1], err[1]};
    // The child now has its own copies, so its ends are closed here. A write end left open in this
    // process would keep readOutput from seeing end of file.
    pid_ = Spawner::instance().spawn(r);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        ::close(err[0]);
        if (in[1] >= 0) ::close(in[1]);
        throw std::runtime_error("fork failed for " + path_);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    int wake[2];
    makePipe(wake);
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    reader_ = std::thread([this, o = out[0], e = err[0]] { readOutput(o, e); });
    if (feed) {
        // A pipe holds a limited amount, so a child that is slow to read would block this
        // constructor if it wrote the bytes itself.
        feeder_ = std::thread([this, fd = in[1], bytes = std::move(*options.stdinBytes)]() mutable {
            feedStdin(fd, std::move(bytes));
        });
    } else if (options.stdinPipe) {
        stdinFd_ = in[1];
    }
}

// The order matters. The child is ended before the feeder is joined, because a blocked write there
// fails only once the read end is closed. The wake byte then stops the reader even if a grandchild
// still holds the output pipes, and the wake pipe is closed after that join.
Process::~Process() {
    if (!waitFor(std::chrono::milliseconds(0))) {
        kill(SIGKILL);
        waitFor(std::chrono::seconds(30));
    }
    closeStdin();
    if (feeder_.joinable()) feeder_.join();
    char c = 0;
    [[maybe_unused]] auto n = ::write(wakeWrite_, &c, 1);
    if (reader_.joinable()) reader_.join();
    ::close(wakeWrite_);
    ::close(wakeRead_);
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Ignoring SIGPIPE, which applies to the whole process, turns a write to a child that has gone
// into an error that ends the loop. Closing fd gives the child end of file.
void Process::feedStdin(int fd, std::string bytes) {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    ::close(fd);
}

// Runs on reader_ and is what fills out_ and err_. poll skips negative descriptors, so setting one
// to -1 retires that stream while the other goes on.
void Process::readOutput(int outFd, int errFd) {
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    char buf[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int rc = ::poll(fds, 3, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || fds[2].revents != 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                continue;
            }
            std::lock_guard lock(mutex_);
            (i == 0 ? out_ : err_).append(buf, std::size_t(n));
            changed_.notify_all();
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) ::close(fds[i].fd);
    }
    std::lock_guard lock(mutex_);
    // Also set after a wake or a poll error, so that waiters on changed_ don't sit out their
    // timeout for output that can't come.
    outputClosed_ = true;
    changed_.notify_all();
}

bool Process::writeStdin(std::string_view bytes) {
    if (stdinFd_ < 0) return false;
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part: if 4096 of 10000 bytes go, the next call offers the
        // remaining 5904 from offset 4096.
        ssize_t n = ::write(stdinFd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

int Process::stdinFd() const {
    return stdinFd_;
}

void Process::closeStdin() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
}

std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds timeout) {
    // waitpid hands out a child's status once, so it is kept and later calls return the stored
    // one.
    if (status_) return status_;
    if (pid_ < 0) return std::nullopt;
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Clamped because poll takes a negative timeout as endless. With a timeout of 0 this
            // is one check without waiting.
            int rc = ::poll(&p, 1, int(std::max<long>(0, left.count())));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return std::nullopt;
            break;
        }
    }
    int ws = 0;
    pid_t r;
    do {
        // With a pidfd, poll has already reported the end, so the blocking call returns at once.
        // Without one, WNOHANG yields 0 for a child still running, which the check below treats as
        // not ended.
        r = ::waitpid(pid_, &ws, pidfd_ >= 0 ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return std::nullopt;
    ExitStatus s;
    if (WIFSIGNALED(ws)) {
        s.signaled = true;
        s.signal = WTERMSIG(ws);
    } else {
        s.code = WEXITSTATUS(ws);
    }
    status_ = s;
    // Let the reader drain what the child wrote before it ended (a grandchild that inherited the
    // pipes may hold them open, so this wait is bounded).
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return outputClosed_; });
    return status_;
}

// Not a pure query: if the child has ended, this reaps it, stores the status and may wait up to
// two seconds for the last output.
bool Process::running() {
    return !waitFor(std::chrono::milliseconds(0)).has_value();
}

void Process::kill(int signal) {
    // Once the child is reaped the kernel may give its pid to another process, so nothing is sent
    // after that.
    if (status_ || pid_ < 0) return;
    if (pidfd_ >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0);
    } else {
        ::kill(pid_, signal);
    }
}

std::string Process::stdoutText() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Process::stderrText() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::vector<std::string> Process::stdoutLines() const {
    std::vector<std::string> lines;
    std::lock_guard lock(mutex_);
    std::size_t start = 0;
    for (std::size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(out_.substr(start, nl - start));
    }
    return lines;
}

bool Process::waitForStdoutLine(std::string_view line, std::chrono::milliseconds timeout) {
    std::string want = std::string(line);
    return waitForOutput(
        [&](const std::string& out, const std::string&) {
            std::size_t start = 0;
            for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos;
                 start = nl + 1) {
                if (out.compare(start, nl - start, want) == 0 && nl - start == want.size())
                    return true;
            }
            return false;
        },
        timeout);
}

bool Process::waitForOutput(const std::function<bool(const std::string&, const std::string&)>& done,
                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // done runs with mutex_ held, so it must not call stdoutText or another method that locks it.
    // Closed output ends the wait early, and the second call to done then decides the result.
    return changed_.wait_for(lock, timeout, [&] { return done(out_, err_) || outputClosed_; }) &&
           done(out_, err_);
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so even a timeout of 0 checks the condition once.
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace testsupport
