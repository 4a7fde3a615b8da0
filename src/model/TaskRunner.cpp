#include "model/TaskRunner.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace geminor {

namespace {

constexpr int ioprioClassBestEffort = 2;
constexpr int ioprioClassIdle = 3;

// Lowers the calling thread to nice 10 and the given I/O class (best effort
// at its lowest level, or idle), so housekeeping never competes with the
// user's work or the window.
void lowerCurrentThreadPriority(int ioClass)
{
    static thread_local bool lowered = false;
    if (lowered)
        return;
    lowered = true;
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, thread, 10);
    constexpr int ioprioClassShift = 13;
    constexpr int ioprioWhoProcess = 1;
    (void)syscall(SYS_ioprio_set, ioprioWhoProcess, static_cast<int>(thread),
                  (ioClass << ioprioClassShift) | (ioClass == ioprioClassBestEffort ? 7 : 0));
}

int userInitiatedWidth()
{
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 4);
}

}  // namespace

TaskRunner& TaskRunner::shared()
{
    static auto* runner = new TaskRunner();
    return *runner;
}

TaskRunner::TaskRunner() : userInitiated_("app.norvale.geminor.model.user", userInitiatedWidth()),
                           utility_("app.norvale.geminor.model.utility", 1),
                           // Two, so that a run replacing a cancelled one need
                           // not wait for the old one to notice its flag.
                           background_("app.norvale.geminor.model.background", 2)
{
}

std::shared_ptr<platform::CancellationFlag> TaskRunner::run(
    Priority priority, std::function<void(const platform::CancellationFlag&)> work)
{
    auto flag = std::make_shared<platform::CancellationFlag>();
    if (priority == Priority::utility) {
        utility_.add([flag, work = std::move(work)] {
            lowerCurrentThreadPriority(ioprioClassBestEffort);
            work(*flag);
        });
    } else if (priority == Priority::background) {
        background_.add([flag, work = std::move(work)] {
            lowerCurrentThreadPriority(ioprioClassIdle);
            work(*flag);
        });
    } else {
        userInitiated_.add([flag, work = std::move(work)] { work(*flag); });
    }
    return flag;
}

void TaskRunner::waitUntilIdle()
{
    userInitiated_.waitUntilIdle();
    utility_.waitUntilIdle();
    background_.waitUntilIdle();
}

}  // namespace geminor
