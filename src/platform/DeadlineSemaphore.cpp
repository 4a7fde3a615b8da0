/*
 * Counts signals under a mutex and lets each waiter take one, sleeping on a condition variable
 * while the count is zero.
 */
#include "platform/DeadlineSemaphore.h"

#include <chrono>

namespace geminor::platform {

void DeadlineSemaphore::signal()
{
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    changed_.notify_one();
}

bool DeadlineSemaphore::wait(double seconds)
{
    std::unique_lock lock(mutex_);
    // A negative time becomes 0: take a signal already there or give up.
    auto limit = std::chrono::duration<double>(seconds < 0 ? 0 : seconds);
    if (!changed_.wait_for(lock, limit, [this] { return count_ > 0; }))
        return false;
    --count_;
    return true;
}

void DeadlineSemaphore::wait()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

}  // namespace geminor::platform
