/*
 * Drives the shared main executor from Qt: a wake queues a pump, the pump runs what is due, and
 * then the timer is set for the next deadline, which pumps again.
 */
#include "app/MainExecutorBinding.h"

#include <chrono>

#include "platform/MainExecutor.h"

namespace geminor::app {

MainExecutorBinding::MainExecutorBinding(QObject* parent) : QObject(parent)
{
    auto& executor = platform::MainExecutor::shared();
    executor.bindToCurrentThread();
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &MainExecutorBinding::pump);
    // Many wakes between two turns of the loop give one pump.
    executor.setWakeHandler([this] {
        if (!pumpQueued_.exchange(true))
            QMetaObject::invokeMethod(this, &MainExecutorBinding::pump, Qt::QueuedConnection);
    });
    // Work posted before the handler was installed gave it no wake, so it is picked up here.
    if (executor.pendingCount() > 0 && !pumpQueued_.exchange(true))
        QMetaObject::invokeMethod(this, &MainExecutorBinding::pump, Qt::QueuedConnection);
}

MainExecutorBinding::~MainExecutorBinding() { platform::MainExecutor::shared().setWakeHandler({}); }

void MainExecutorBinding::pump()
{
    // Cleared before the work runs, so a wake during runPending queues another pump.
    pumpQueued_ = false;
    platform::MainExecutor::shared().runPending();
    scheduleTimer();
}

void MainExecutorBinding::scheduleTimer()
{
    using Clock = platform::MainExecutor::Clock;
    const auto deadline = platform::MainExecutor::shared().nextDeadline();
    if (deadline == Clock::time_point::max()) {
        timer_.stop();
        return;
    }
    // Rounded up so the timer does not aim before the deadline: 0.4 ms left waits 1 ms, and an
    // overdue one waits 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    timer_.start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
}

}  // namespace geminor::app
