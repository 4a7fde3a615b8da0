#pragma once
// What the window benchmarks share to judge the GUI thread: an application
// that names the events which keep the loop busy longest, and the machine's
// floor, the longest stall of an idle event loop at the present load, so a
// stall figure can be read against what this machine allows at all.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace geminor::bench {

// The calling thread's time on a CPU, in milliseconds: within a stall, what
// the GUI thread ran, against the time it waited for a CPU.
inline double threadCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        const auto began = std::chrono::steady_clock::now();
        const double cpuBefore = threadCpuMilliseconds();
        const int depth = ++depth_;
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        if (depth == 1 && reporting && took > 30) {
            const QObject* parent = receiver->parent();
            std::printf("  slow event %.1f ms (%.1f ms on a CPU): %s \"%s\" in %s, event type %d\n", took,
                        threadCpuMilliseconds() - cpuBefore, receiver->metaObject()->className(),
                        qPrintable(receiver->objectName()), parent ? parent->metaObject()->className() : "-",
                        static_cast<int>(event->type()));
        }
        return handled;
    }

    // Events longer than 30 ms are printed while this is on.
    std::atomic<bool> reporting{false};

private:
    int depth_ = 0;
};

// The longest gap beyond the interval between ticks of a 5 ms timer over an
// otherwise idle event loop, in milliseconds, for `seconds`.
// The longest gap between two ticks of a `interval`-ms probe timer on the
// GUI thread, beyond the interval itself, and the GUI thread's own CPU time
// inside it (the rest it waited for a processor).
struct StallMeter {
    qint64 interval = 5;
    QElapsedTimer sinceTick;
    qint64 longestStall = 0;
    double longestStallCpu = 0;
    double cpuAtTick = 0;

    void start()
    {
        sinceTick.start();
        cpuAtTick = threadCpuMilliseconds();
    }
    void tick()
    {
        const double cpu = threadCpuMilliseconds();
        if (sinceTick.isValid() && sinceTick.elapsed() - interval > longestStall) {
            longestStall = sinceTick.elapsed() - interval;
            longestStallCpu = cpu - cpuAtTick;
        }
        sinceTick.restart();
        cpuAtTick = cpu;
    }
};

inline double idleLoopFloor(int seconds)
{
    QEventLoop loop;
    QTimer probe;
    probe.setInterval(5);
    probe.setTimerType(Qt::PreciseTimer);
    auto last = std::chrono::steady_clock::now();
    double longest = 0;
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count() - 5);
        last = now;
    });
    probe.start();
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    return longest;
}

inline void printLoadAverage()
{
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
}

// What a stall figure is read against: the GUI thread's own share of the
// longest stall, the idle loop's floor and the load.
inline void printStallContext(const StallMeter& meter, double floor)
{
    std::printf("in the longest stall the GUI thread ran %.1f ms; the rest it waited for a CPU\n", meter.longestStallCpu);
    std::printf("floor: longest gap of the same timer over an idle loop: %.1f ms\n", floor);
    printLoadAverage();
}

}  // namespace geminor::bench
