// Waiting until a system-extension request waits for the user's approval (hostos-approve --wait).
//
// A person starts an activation in the background and the approval right after it, so the
// approval often asks before the request exists, or even before the daemon listens. RequestWait
// asks the daemon's list at once and then every poll interval until a request of the target (an
// extension or team identifier) waits, or until the timeout; at the deadline it asks once more, so
// that a request which came in the last interval is not missed, and a timeout of 0 asks once. An
// unanswered ask (no daemon yet, a daemon restarting) counts as an empty list.
//
// Bound to the main queue: start, the asks and the end all run there (cf::runLoopRun in the tool,
// hostos::testing::VirtualTime in tests). The object must outlive its end call or be destroyed on
// the main queue, which stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "hostos/dispatch.h"
#include "hostos_sysext/Wire.h"

namespace hostos::approve {

// Whether a waiting request belongs to target: its extension identifier or its team identifier.
bool requestMatches(const sysext_wire::PendingEntry& entry, const std::string& target);

class RequestWait {
  public:
    // One ask of the daemon's list; none when the daemon did not answer.
    using Ask = std::function<std::optional<sysext_wire::PendingList>()>;

    enum class Outcome {
        RequestWaits,  // a request of the target waits: approve it now
        TeamApproved,  // the target is a team approved already: its requests never wait
        TimedOut,      // the timeout passed with nothing of the target waiting
    };
    struct End {
        Outcome outcome = Outcome::TimedOut;
        sysext_wire::PendingEntry request;  // RequestWaits: the first matching request
        bool daemonAnswered = false;        // whether any ask was answered
    };

    RequestWait(std::string target, Ask ask, std::uint64_t pollIntervalNS, std::uint64_t timeoutNS,
                std::function<void(const End&)> done);
    ~RequestWait();
    RequestWait(const RequestWait&) = delete;
    RequestWait& operator=(const RequestWait&) = delete;

    // Asks at once (on the calling main-queue turn) and schedules the rest; done is called once.
    void start();

  private:
    // Asks and ends when the answer settles it, or, at the deadline, in any case.
    void poll(bool lastChance);
    void finish(const End& end);

    std::string target_;
    Ask ask_;
    std::uint64_t intervalNS_;
    std::uint64_t timeoutNS_;
    std::function<void(const End&)> done_;
    bool answered_ = false;
    bool finished_ = false;
    dispatch::Source polls_;     // every interval from start
    dispatch::Source deadline_;  // once, at start + timeout
    dispatch::Time deadlineTime_ = 0;
};

}  // namespace hostos::approve
