#pragma once

// Waits for something another thread or process brings about. The deadline is
// generous: a passing test returns as soon as the condition holds, and only a
// failing one waits the whole time, so a busy machine never fails a test.

#include <chrono>
#include <functional>
#include <thread>

namespace geminor::testing {

// Seconds a test waits for what must come.
inline constexpr double kPatience = 60;

// Checks `condition` every millisecond until it holds (true) or `seconds` have
// passed (false).
inline bool waitUntil(const std::function<bool()>& condition, double seconds = kPatience)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                             std::chrono::duration<double>(seconds));
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace geminor::testing
