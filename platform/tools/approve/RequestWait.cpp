// Waiting for a request of an extension or team to wait for approval.
#include "RequestWait.h"

#include <algorithm>
#include <utility>

namespace hostos::approve {

using sysext_wire::PendingList;

// Asks for the pending list again and again until the target turns up in it, its team proves
// approved, or time runs out, and then reports one End. The first ask and both timers go through
// poll, and finish is the single way out: it marks the wait finished and cancels the timers before
// calling done_. Since all of it runs on one queue, the flags need no lock.
bool requestMatches(const sysext_wire::PendingEntry& entry, const std::string& target) {
    return entry.extension == target || entry.team == target;
}

RequestWait::RequestWait(std::string target, Ask ask, std::uint64_t pollIntervalNS,
                         std::uint64_t timeoutNS, std::function<void(const End&)> done)
    : target_(std::move(target)),
      ask_(std::move(ask)),
      intervalNS_(pollIntervalNS),
      timeoutNS_(timeoutNS),
      done_(std::move(done)) {}

RequestWait::~RequestWait() {
    // The handlers hold a bare this, so they must not run once the object is gone.
    if (polls_) dispatch::sourceCancel(polls_);
    if (deadline_) dispatch::sourceCancel(deadline_);
}

void RequestWait::start() {
    const dispatch::Time now = dispatch::time(dispatch::TIME_NOW, 0);
    const auto main = dispatch::getMainQueue();
    deadlineTime_ = dispatch::time(now, static_cast<std::int64_t>(timeoutNS_));
    deadline_ = dispatch::sourceCreate(dispatch::SOURCE_TYPE_TIMER, 0, 0, main);
    // No repeat interval: the deadline fires once.
    dispatch::sourceSetTimer(deadline_, deadlineTime_, dispatch::TIME_FOREVER, 0);
    dispatch::sourceSetEventHandler(deadline_, [this] { poll(true); });
    polls_ = dispatch::sourceCreate(dispatch::SOURCE_TYPE_TIMER, 0, 0, main);
    // The first tick comes one interval from now, as poll below asks at once. With 200 ms and a
    // timeout of 1 s, asks fall at about 0, 200, 400, 600 and 800 ms, and the deadline makes the
    // last one at 1000.
    dispatch::sourceSetTimer(polls_, dispatch::time(now, static_cast<std::int64_t>(intervalNS_)),
                             intervalNS_, 0);
    dispatch::sourceSetEventHandler(polls_, [this] {
        // A tick at the deadline leaves the last ask to the deadline.
        if (dispatch::time(dispatch::TIME_NOW, 0) < deadlineTime_) poll(false);
    });
    // With a timeout of 0 this ask is also the last, and ends the wait whatever it finds.
    poll(timeoutNS_ == 0);
    // Sources begin suspended; when the first ask settled it, finish has cancelled them and they
    // are not resumed.
    if (finished_) return;
    dispatch::resume(deadline_);
    dispatch::resume(polls_);
}

void RequestWait::poll(bool lastChance) {
    if (finished_) return;
    const std::optional<PendingList> list = ask_();
    if (list) {
        answered_ = true;
        const auto& pending = list->pending;
        const auto found = std::find_if(pending.begin(), pending.end(), [&](const auto& entry) {
            return requestMatches(entry, target_);
        });
        if (found != pending.end()) {
            finish({Outcome::RequestWaits, *found, true});
            return;
        }
        // Checked only after the pending entries, so a request that waits wins. Only a team
        // identifier can match here; an extension of an approved team is not recognised.
        const auto& teams = list->approvedTeams;
        if (std::find(teams.begin(), teams.end(), target_) != teams.end()) {
            finish({Outcome::TeamApproved, {}, true});
            return;
        }
    }
    if (lastChance) finish({Outcome::TimedOut, {}, answered_});
}

void RequestWait::finish(const End& end) {
    // Set before done_ runs, so that a later poll returns at once and done_ is not called twice.
    finished_ = true;
    if (polls_) dispatch::sourceCancel(polls_);
    if (deadline_) dispatch::sourceCancel(deadline_);
    done_(end);
}

}  // namespace hostos::approve
