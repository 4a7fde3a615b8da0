#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace geminor::platform {

// The main thread's queue. Any thread may post; the main thread runs what is
// due when it pumps. In the application the Qt event loop pumps (it installs a
// wake handler); headless tests pump by hand. The thread that pumps first, or
// that calls bindToCurrentThread(), is the main thread.
class MainExecutor {
public:
    using Token = std::uint64_t;
    using Clock = std::chrono::steady_clock;

    static MainExecutor& shared();

    void post(std::function<void()> work);
    // Runs `work` on the main thread after `seconds`; the token cancels it.
    Token postAfter(double seconds, std::function<void()> work);
    // Drops a delayed item that has not run yet (even when it is already due);
    // unknown tokens and items that ran are ignored.
    void cancel(Token token);

    bool isMainThread() const;
    void bindToCurrentThread();

    // Called (from any thread) whenever new work may be due; the event loop
    // integration uses it to schedule a pump, and nextDeadline() for timers.
    void setWakeHandler(std::function<void()> handler);

    // Called on the main thread after each item with the time it ran, to
    // measure how long the main thread is held; none stops it. Items are not
    // timed while it is unset.
    void setRunTimeObserver(std::function<void(Clock::duration)> observer);

    // Runs every item that is due now, including items they post that are
    // due at once. Returns how many ran. Main thread only.
    int runPending();
    // Pumps until `done()` is true or `timeoutSeconds` passes; true when done.
    bool pumpUntil(const std::function<bool()>& done, double timeoutSeconds);
    // Pumps for `seconds`, running items as they fall due.
    void pumpFor(double seconds);
    // The earliest delayed deadline, or Clock::time_point::max().
    Clock::time_point nextDeadline() const;
    // Posted items not yet run (immediate and delayed); for tests.
    std::size_t pendingCount() const;
    // Drops everything queued; for tests that start from a clean slate.
    void discardAll();

private:
    MainExecutor() = default;
    void wake();

    mutable std::mutex mutex_;
    // Due work in run order; delayed items keep their token so that cancel()
    // still drops them between falling due and running (plain posts use 0).
    std::deque<std::pair<Token, std::function<void()>>> ready_;
    std::map<std::pair<Clock::time_point, Token>, std::function<void()>> delayed_;
    std::map<Token, Clock::time_point> deadlines_;
    Token nextToken_ = 1;
    std::thread::id mainThread_{};
    std::function<void()> wakeHandler_;
    // Shared, so that an item that replaces it does not destroy the one
    // reporting that item's time.
    std::shared_ptr<const std::function<void(Clock::duration)>> runTimeObserver_;
};

}  // namespace geminor::platform
