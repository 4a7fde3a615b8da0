#pragma once

#include <condition_variable>
#include <mutex>

namespace geminor::platform {

// A counting semaphore whose wait gives up after a deadline. Thread-safe.
class DeadlineSemaphore {
public:
    explicit DeadlineSemaphore(int initial = 0) : count_(initial) {}

    void signal();
    // Waits until signalled or `seconds` pass; true when it was signalled.
    bool wait(double seconds);
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_;
};

}  // namespace geminor::platform
