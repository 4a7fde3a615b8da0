#include "helper/MemoryBudget.h"

namespace geminor::helper {

std::size_t MemoryBudget::taken() const
{
    std::lock_guard lock(mutex_);
    return taken_;
}

bool MemoryBudget::take(std::size_t bytes)
{
    std::lock_guard lock(mutex_);
    if (bytes > total_ - taken_)
        return false;
    taken_ += bytes;
    return true;
}

void MemoryBudget::give(std::size_t bytes)
{
    std::lock_guard lock(mutex_);
    taken_ -= bytes;
}

MemoryBudget::Share::~Share()
{
    if (taken_ > 0)
        budget_.give(taken_);
}

bool MemoryBudget::Share::take(std::size_t bytes)
{
    if (!budget_.take(bytes))
        return false;
    taken_ += bytes;
    return true;
}

}  // namespace geminor::helper
