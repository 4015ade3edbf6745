// Slow work of the system-extension service (copying a bundle, hashing its executable) on a thread
// of its own, so that the daemon's loop goes on serving every other client meanwhile.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "daemon/Service.h"
#include "hostos_ipc/UniqueFd.h"

namespace hostosd::sysext {

// Jobs run one after another, in the order posted, on the queue's thread; what a job returns runs
// afterwards on the daemon's loop. Created, used and destroyed on the loop thread; the destructor
// waits for the job that runs, drops those not started and runs no more completions.
class WorkQueue {
  public:
    using Completion = std::function<void()>;
    using Job = std::function<Completion()>;

    explicit WorkQueue(DaemonContext& context);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // The job must not touch what belongs to the loop; its completion may.
    void post(Job job);

  private:
    void run();
    void complete();

    DaemonContext& context_;
    hostos::ipc::UniqueFd wake_;  // eventfd: completions wait
    DaemonContext::WatchId watch_ = 0;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job> jobs_;         // guarded by mutex_
    std::deque<Completion> done_;  // guarded by mutex_
    bool stopping_ = false;        // guarded by mutex_
    std::thread thread_;
};

}  // namespace hostosd::sysext
