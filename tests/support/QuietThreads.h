#pragma once

// A child forked without exec inherits every lock in the state another thread
// held it at that moment: a thread that is just starting, for instance, holds
// the sanitizer allocator's lock, and the child's first allocation then waits
// forever. Tests that run code in such a child fork once every other thread
// sleeps.

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace geminor::testing {

// True when every thread of this process but the caller sleeps or is stopped.
inline bool otherThreadsAsleep()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return true;
    const std::string self = std::to_string(::gettid());
    bool asleep = true;
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == self)
            continue;
        std::ifstream stat("/proc/self/task/" + tid + "/stat");
        std::stringstream text;
        text << stat.rdbuf();
        const std::string line = text.str();
        // "tid (name) S ...": the state follows the name, which may hold anything.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) {
            const char state = line[close + 2];
            if (state == 'R' || state == 'D') {
                asleep = false;
                break;
            }
        }
    }
    ::closedir(tasks);
    return asleep;
}

// Waits (five seconds at the most) until otherThreadsAsleep().
inline void waitUntilOtherThreadsSleep()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!otherThreadsAsleep() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace geminor::testing
