#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace geminor::platform {

// Runs tasks on `width` threads of its own. Tasks may add further tasks. A
// task that throws is reported through TaskFailure and the pool serves on.
// Thread-safe. Never call waitUntilIdle() from one of the pool's own tasks:
// it would wait for itself.
class WorkerPool {
public:
    WorkerPool(std::string label, int width);
    // Cancels what has not started and waits for the running tasks; tasks
    // they add meanwhile are dropped.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    const std::string& label() const { return label_; }
    int width() const { return width_; }

    void add(std::function<void()> task);
    // Blocks until no task is queued or running, including tasks added meanwhile.
    void waitUntilIdle();
    // Drops the tasks that have not started; running ones finish.
    void cancelPending();
    // Tasks queued or running.
    std::size_t pendingCount() const;

private:
    void run();

    std::string label_;
    int width_;
    mutable std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace geminor::platform
