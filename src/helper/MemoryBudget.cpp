/*
 * Keeps one count for the whole budget and one per user, both changed under the same mutex, so
 * concurrent requests cannot overbook either limit. A Share adds to its own count only after the
 * budget agrees, and its destructor returns whatever is left.
 */
#include "helper/MemoryBudget.h"

namespace geminor::helper {

std::size_t MemoryBudget::taken() const
{
    std::lock_guard lock(mutex_);
    return taken_;
}

bool MemoryBudget::take(uid_t user, std::size_t bytes)
{
    std::lock_guard lock(mutex_);
    auto found = takenByUser_.find(user);
    const std::size_t ofUser = found == takenByUser_.end() ? 0 : found->second;
    // Subtracting from the limits avoids overflow in a sum. With a total of 100 and 30 held by
    // this user, 20 more fits and 21 is refused.
    if (bytes > total_ - taken_ || bytes > perUser_ - ofUser)
        return false;
    if (bytes == 0)
        return true;
    taken_ += bytes;
    takenByUser_[user] = ofUser + bytes;
    return true;
}

void MemoryBudget::give(uid_t user, std::size_t bytes)
{
    std::lock_guard lock(mutex_);
    taken_ -= bytes;
    auto found = takenByUser_.find(user);
    found->second -= bytes;
    if (found->second == 0)
        takenByUser_.erase(found);
}

MemoryBudget::Share::~Share()
{
    if (taken_ > 0)
        budget_.give(user_, taken_);
}

bool MemoryBudget::Share::take(std::size_t bytes)
{
    if (!budget_.take(user_, bytes))
        return false;
    taken_ += bytes;
    return true;
}

void MemoryBudget::Share::keepAtMost(std::size_t bytes)
{
    if (taken_ <= bytes)
        return;
    budget_.give(user_, taken_ - bytes);
    taken_ = bytes;
}

}  // namespace geminor::helper
