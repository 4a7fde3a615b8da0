#include "scan/database/DatabaseUpdateDebouncer.h"

#include <chrono>

namespace geminor {

DatabaseUpdateDebouncer& DatabaseUpdateDebouncer::shared()
{
    static DatabaseUpdateDebouncer* instance = new DatabaseUpdateDebouncer();  // lives until exit
    return *instance;
}

DatabaseUpdateDebouncer::DatabaseUpdateDebouncer(double delay, platform::MainExecutor& queue)
    : queue_(queue),
      delay_(delay),
      debouncer_(delay, notificationName, queue, [this] { return secondsUntilQuiet(); })
{
}

void DatabaseUpdateDebouncer::markChanged()
{
    {
        std::lock_guard lock(changesLock_);
        hasChanges_ = true;
    }
    debouncer_.schedule();
}

bool DatabaseUpdateDebouncer::hasChanges() const
{
    std::lock_guard lock(changesLock_);
    return hasChanges_;
}

void DatabaseUpdateDebouncer::noteChangeFromDatabase()
{
    // The time is stored before `armed_` is read, and the posting clears
    // `armed_` before it reads the time (both sequentially consistent), so a
    // row either sees `armed_` clear and posts a mark, or its time is seen by
    // the posting, which then waits for it.
    lastChange_.store(Clock::now().time_since_epoch().count());
    if (armed_.exchange(true))
        return;
    marksPosted_.fetch_add(1, std::memory_order_relaxed);
    std::weak_ptr<int> alive = alive_;
    queue_.post([this, alive] {
        if (!alive.expired())
            markChanged();
    });
}

double DatabaseUpdateDebouncer::secondsUntilQuiet()
{
    armed_.store(false);
    auto last = Clock::time_point(Clock::duration(lastChange_.load()));
    auto quietAt = last + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay_));
    double remaining = std::chrono::duration<double>(quietAt - Clock::now()).count();
    if (remaining <= 0)
        return 0;
    // Rows came after the mark: keep the notice pending and swallow their
    // marks until it is posted.
    armed_.store(true);
    return remaining;
}

}  // namespace geminor
