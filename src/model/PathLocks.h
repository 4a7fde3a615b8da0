#pragma once

// Process-wide waits per path for the model's file actions (promotion,
// rename) that run on workers: an action on a path waits until the earlier
// action on any of its paths has ended, while actions on other paths run
// side by side.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace geminor {

class PathLocks {
public:
    // Holds every path of `paths` until destroyed; waits while another
    // holder has one of them. All are taken at once, so two holders never
    // wait for each other.
    class Hold {
    public:
        explicit Hold(std::vector<std::string> paths) : paths_(std::move(paths))
        {
            auto& state = shared();
            std::unique_lock lock(state.mutex);
            state.released.wait(lock, [&] {
                for (const auto& path : paths_)
                    if (state.held.contains(path))
                        return false;
                return true;
            });
            state.held.insert(paths_.begin(), paths_.end());
        }
        ~Hold()
        {
            auto& state = shared();
            {
                std::lock_guard lock(state.mutex);
                for (const auto& path : paths_)
                    state.held.erase(path);
            }
            state.released.notify_all();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::vector<std::string> paths_;
    };

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        std::set<std::string> held;
    };
    static State& shared()
    {
        static State state;
        return state;
    }
};

}  // namespace geminor
