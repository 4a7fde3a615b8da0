/*
 * Counts the file actions in progress under one mutex, so that closing the gate refuses new ones
 * and can wait for those already inside.
 */
#include "cleanup/CleanupFileGate.h"

#include <chrono>

namespace geminor {

CleanupFileGate& CleanupFileGate::shared()
{
    static CleanupFileGate gate;
    return gate;
}

bool CleanupFileGate::enter()
{
    std::lock_guard guard(lock_);
    if (closed_)
        return false;
    ++inside_;
    return true;
}

void CleanupFileGate::leave()
{
    std::lock_guard guard(lock_);
    --inside_;
    left_.notify_all();
}

bool CleanupFileGate::closeAndWait(double seconds)
{
    std::unique_lock guard(lock_);
    closed_ = true;
    // The count is tested before the first wait, so an empty gate returns true at once.
    return left_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return inside_ == 0; });
}

}  // namespace geminor
