#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/MainExecutor.h"

namespace geminor {

// Posts one named notification a fixed delay after the last request; each
// request replaces the pending posting. Main thread only: `schedule`, the
// posting and `isPending` all run on the executor's thread, so the pending
// posting needs no lock.
//
// Destroying the debouncer does not cancel a pending posting; when its time
// comes it finds the debouncer gone and posts nothing.
class NotificationDebouncer {
public:
    // Asked on the main thread when the posting falls due: a positive answer
    // is how many more seconds to wait before posting (the posting stays
    // pending meanwhile); zero or less posts now.
    using Postponement = std::function<double()>;

    NotificationDebouncer(double delay, std::string notificationName,
                          platform::MainExecutor& queue = platform::MainExecutor::shared(),
                          Postponement postponement = {});
    NotificationDebouncer(const NotificationDebouncer&) = delete;
    NotificationDebouncer& operator=(const NotificationDebouncer&) = delete;

    // Requests a posting `delay` seconds from now, replacing any pending one.
    void schedule();
    // True exactly while a posting is scheduled and has not run.
    bool isPending() const;

    double delay() const { return state_->delay; }
    const std::string& notificationName() const { return state_->notificationName; }

private:
    // Lives as long as the debouncer; scheduled postings hold it weakly.
    struct State {
        double delay;
        std::string notificationName;
        platform::MainExecutor& queue;
        Postponement postponement;
        std::optional<platform::MainExecutor::Token> workItem;
    };

    static void arm(const std::shared_ptr<State>& state, double seconds);
    static void fire(const std::weak_ptr<State>& weakState);

    std::shared_ptr<State> state_;
};

}  // namespace geminor
