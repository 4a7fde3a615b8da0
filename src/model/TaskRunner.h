#pragma once

// The model's background threads: a pool for work the user waits on (the
// launch load, filter passes, duplicate folders) and a low-priority pool for
// housekeeping (the refresh from the database). Results go back to the main
// thread through MainExecutor::post; a task never touches the model itself.

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/CancellationFlag.h"
#include "platform/WorkerPool.h"

namespace geminor {

class TaskRunner {
public:
    // `background`: long runs over many files (verification) at nice 10 and
    // the idle I/O class, on threads of their own so that they never hold up
    // the refresh on the utility pool.
    enum class Priority { userInitiated, utility, background };

    // Process-wide, never destroyed: tasks may still be running when the
    // model that started them is released.
    static TaskRunner& shared();

    // Runs `work` on the pool of `priority` with a new flag, which the caller
    // keeps to cancel the task.
    std::shared_ptr<platform::CancellationFlag> run(Priority priority,
                                                    std::function<void(const platform::CancellationFlag&)> work);

    // Destroys `values` on the utility pool: freeing every duplicate set
    // takes longer than the main thread may be held.
    template <class... T>
    void release(T&&... values)
    {
        auto held = std::make_shared<std::tuple<std::decay_t<T>...>>(std::forward<T>(values)...);
        run(Priority::utility, [held = std::move(held)](const platform::CancellationFlag&) mutable { held.reset(); });
    }

    // For tests and benchmarks: waits until both pools are idle.
    void waitUntilIdle();

private:
    TaskRunner();
    platform::WorkerPool userInitiated_;
    platform::WorkerPool utility_;
    platform::WorkerPool background_;
};

}  // namespace geminor
