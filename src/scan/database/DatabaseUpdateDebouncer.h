#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/MainExecutor.h"
#include "scan/database/NotificationDebouncer.h"

namespace geminor {

// Turns a burst of database changes into one "DatabaseUpdated" notification,
// posted on the main thread `delay` seconds (0.5 s) after the last change.
// Belongs to the main thread, except `noteChangeFromDatabase`, which the
// database's update hook calls on the database queue for every changed row.
class DatabaseUpdateDebouncer {
public:
    static constexpr double defaultDelay = 0.5;
    static constexpr const char* notificationName = "DatabaseUpdated";

    static DatabaseUpdateDebouncer& shared();

    explicit DatabaseUpdateDebouncer(double delay = defaultDelay,
                                     platform::MainExecutor& queue = platform::MainExecutor::shared());
    DatabaseUpdateDebouncer(const DatabaseUpdateDebouncer&) = delete;
    DatabaseUpdateDebouncer& operator=(const DatabaseUpdateDebouncer&) = delete;

    // Reports one change and re-arms the notice. Main thread.
    void markChanged();

    // Reports one changed row from any thread. A scan changes hundreds of
    // thousands of rows, so a row adds nothing to the main queue while a mark
    // is on its way or a notice is pending: it only moves the time of the last
    // change, and the pending notice waits until `delay` after that time.
    void noteChangeFromDatabase();

    // True while a "DatabaseUpdated" posting is scheduled and has not run.
    // Main thread.
    bool isPending() const { return debouncer_.isPending(); }
    bool hasChanges() const;
    // How many marks rows have put on the main queue so far; for measurements.
    std::uint64_t marksPosted() const { return marksPosted_.load(); }

    NotificationDebouncer& debouncer() { return debouncer_; }

private:
    using Clock = platform::MainExecutor::Clock;

    double secondsUntilQuiet();

    platform::MainExecutor& queue_;
    double delay_;
    NotificationDebouncer debouncer_;
    mutable std::mutex changesLock_;
    bool hasChanges_ = false;

    // Set from the first row reported while idle until the notice is posted.
    std::atomic<bool> armed_{false};
    // Clock ticks of the last row reported through noteChangeFromDatabase.
    std::atomic<Clock::rep> lastChange_{0};
    std::atomic<std::uint64_t> marksPosted_{0};
    // Marks on their way to the main thread hold this weakly, so a debouncer
    // destroyed on the main thread before they run is never touched.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace geminor
