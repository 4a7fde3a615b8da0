#pragma once

#include <atomic>

namespace geminor::platform {

// A stop flag handed to long operations; checked between files and chunks.
class CancellationFlag {
public:
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace geminor::platform
