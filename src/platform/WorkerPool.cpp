/*
 * Runs queued tasks on a fixed set of threads. Tasks go in at the back of one queue and each
 * thread takes them from the front, so they start in the order added but may finish in any other.
 * One mutex guards the queue, the running count and the stop flag, and it is released while a task
 * runs, so a task may itself add more.
 */
#include "platform/WorkerPool.h"

#include "platform/TaskFailure.h"

#include <algorithm>

namespace geminor::platform {

WorkerPool::WorkerPool(std::string label, int width)
    : label_(std::move(label)), width_(std::max(1, width))
{
    // The width is at least 1 here, so 0 or a negative argument still gives one thread and added
    // tasks get run.
    threads_.reserve(static_cast<std::size_t>(width_));
    for (int i = 0; i < width_; ++i)
        threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool()
{
    {
        // The queue is cleared under the same lock that sets the flag: a thread leaves its loop
        // only on an empty queue, so tasks left here would still be run before the join ends.
        std::lock_guard lock(mutex_);
        queue_.clear();
        stopping_ = true;
    }
    workAvailable_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void WorkerPool::add(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;  // the pool is going away: a task added now would never be cancelled
        queue_.push_back(std::move(task));
    }
    workAvailable_.notify_one();
}

void WorkerPool::waitUntilIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::cancelPending()
{
    std::lock_guard lock(mutex_);
    queue_.clear();
    // With nothing running, no thread will finish a task and signal idleness, so waiters must be
    // woken from here. Otherwise the last running task does it.
    if (running_ == 0)
        idle_.notify_all();
}

std::size_t WorkerPool::pendingCount() const
{
    std::lock_guard lock(mutex_);
    return queue_.size() + running_;
}

void WorkerPool::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        workAvailable_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;  // stopping
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // Counted under the same lock as the removal, so a waiter never sees an empty queue and a
        // zero count while a task is in hand.
        ++running_;
        lock.unlock();
        TaskFailure::runGuarded(label_, task);
        task = nullptr;  // release captures outside the lock
        lock.lock();
        --running_;
        if (queue_.empty() && running_ == 0)
            idle_.notify_all();
    }
}

}  // namespace geminor::platform
