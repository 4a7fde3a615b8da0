/*
 * Keeps at most one timed posting in a shared state. Scheduling cancels the waiting work item and
 * arms a new one; when that falls due, `fire` either re-arms for the seconds the postponement
 * still asks for or posts the notification. Work items hold the state weakly, so one that outlives
 * the debouncer does nothing.
 */
#include "scan/database/NotificationDebouncer.h"

#include "platform/NotificationCenter.h"

namespace geminor {

NotificationDebouncer::NotificationDebouncer(double delay, std::string notificationName,
                                             platform::MainExecutor& queue, Postponement postponement)
    : state_(std::make_shared<State>(State{delay, std::move(notificationName), queue, std::move(postponement), {}}))
{
}

void NotificationDebouncer::schedule()
{
    if (state_->workItem)
        state_->queue.cancel(*state_->workItem);
    state_->workItem.reset();
    arm(state_, state_->delay);
}

bool NotificationDebouncer::isPending() const { return state_->workItem.has_value(); }

void NotificationDebouncer::arm(const std::shared_ptr<State>& state, double seconds)
{
    std::weak_ptr<State> weakState = state;
    state->workItem = state->queue.postAfter(seconds, [weakState] { fire(weakState); });
}

void NotificationDebouncer::fire(const std::weak_ptr<State>& weakState)
{
    auto state = weakState.lock();
    if (!state)
        return;
    // Cleared first, so `isPending` is already false when the notification is posted.
    state->workItem.reset();
    if (state->postponement) {
        double remaining = state->postponement();
        if (remaining > 0) {
            arm(state, remaining);
            return;
        }
    }
    platform::NotificationCenter::defaultCenter().post(state->notificationName);
}

}  // namespace geminor
