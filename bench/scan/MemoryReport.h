#pragma once

// Where a driver's resident memory lies, for the scan benchmark: the peak the
// kernel recorded, and the resident pages of each kind of mapping once the
// scan has ended (the program and its libraries, the main heap, thread
// stacks, the other anonymous mappings: the second malloc arena and blocks
// mapped on their own), with what malloc and SQLite say they hold.

#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "DriverSupport.h"

namespace geminor::bench {

struct MappingTotals {
    long long programKiB = 0;      // file-backed: the executable and its libraries
    long long databaseKiB = 0;     // file-backed: the database, when SQLite maps it
    long long heapKiB = 0;         // [heap]: the main malloc arena
    long long stackKiB = 0;        // the main thread's stack and the thread stacks
    long long threadStacks = 0;    // mappings the size of a thread stack
    long long otherAnonKiB = 0;    // the second arena, blocks mapped on their own
};

// The resident pages of this process's mappings by kind. A thread stack is an
// anonymous mapping of exactly the default stack size (glibc keeps stacks of
// ended threads for reuse, so they still count).
inline MappingTotals mappingTotals(const std::string& databasePath)
{
    MappingTotals totals;
    std::ifstream stream("/proc/self/smaps");
    std::string kind;
    long long sizeKiB = 0;
    for (std::string line; std::getline(stream, line);) {
        const auto dash = line.find('-');
        if (dash != std::string::npos && dash > 0 && line.find(' ') > dash &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, path);
            const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
            const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
            sizeKiB = static_cast<long long>((end - start) / 1024);
            if (path == "[heap]")
                kind = "heap";
            else if (path == "[stack]")
                kind = "stack";
            else if (!path.empty() && path[0] == '/')
                kind = path.rfind(databasePath, 0) == 0 ? "database" : "program";
            else if (path.empty() && sizeKiB == 8192)
                kind = "threadStack";
            else
                kind = path.empty() ? "anon" : "other";
            continue;
        }
        if (line.rfind("Rss:", 0) != 0)
            continue;
        const long long rss = std::stoll(line.substr(4));
        if (kind == "heap")
            totals.heapKiB += rss;
        else if (kind == "stack")
            totals.stackKiB += rss;
        else if (kind == "threadStack") {
            totals.stackKiB += rss;
            ++totals.threadStacks;
        } else if (kind == "program")
            totals.programKiB += rss;
        else if (kind == "database")
            totals.databaseKiB += rss;
        else if (kind == "anon")
            totals.otherAnonKiB += rss;
    }
    return totals;
}

inline double mebibytes(long long kibibytes)
{
    return static_cast<double>(kibibytes) / 1024.0;
}

// The make-up of the resident memory at its highest, sampled every 2 ms on
// a thread of its own while it lives: resident pages (from /proc/self/statm)
// split into file-backed ones (the program, its libraries) and anonymous
// ones, and of those what malloc holds in use (SQLite's share apart) and
// holds free in its arenas.
class PeakSampler {
public:
    PeakSampler()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              do
                  sample();
              while (!wake_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stopped_; }));
          })
    {
    }
    ~PeakSampler() { stop(); }

    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    std::string line() const
    {
        const auto mib = [](double bytes) { return bytes / 1048576.0; };
        char text[512];
        std::snprintf(text, sizeof text,
                      "memory at the peak (sampled every 2 ms): resident %.1f MiB = files mapped %.1f (program, "
                      "libraries) + anonymous %.1f: malloc's data in use %.1f (SQLite %.1f, the rest the scan's: "
                      "scan cache, file lists, read buffers), free in malloc's arenas %.1f, the rest %.1f "
                      "(stacks, arena headers)",
                      mib(peak_.resident), mib(peak_.shared), mib(peak_.resident - peak_.shared), mib(peak_.inUse),
                      mib(peak_.sqlite), mib(peak_.free),
                      mib(peak_.resident - peak_.shared - peak_.inUse - peak_.free));
        return text;
    }

private:
    struct Sample {
        double resident = 0;
        double shared = 0;
        double inUse = 0;
        double free = 0;
        double sqlite = 0;
    };

    void sample()
    {
        std::ifstream stream("/proc/self/statm");
        long long size = 0, resident = 0, shared = 0;
        if (!(stream >> size >> resident >> shared))
            return;
        const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
        if (static_cast<double>(resident) * page <= peak_.resident)
            return;
        const struct mallinfo2 heap = ::mallinfo2();
        peak_ = Sample{static_cast<double>(resident) * page, static_cast<double>(shared) * page,
                       static_cast<double>(heap.uordblks + heap.hblkhd), static_cast<double>(heap.fordblks),
                       static_cast<double>(sqlite3_memory_used())};
    }

    Sample peak_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

// The report's two lines; `beforeScanKiB` is the resident size measured once
// the database was open and the scan cache loaded.
inline std::string memoryReport(long long beforeScanKiB, const std::string& databasePath)
{
    const auto totals = mappingTotals(databasePath);
    const struct mallinfo2 heap = ::mallinfo2();
    char first[512];
    char second[512];
    std::snprintf(first, sizeof first, "memory: peak %.1f MiB; before the scan %.1f MiB; after it %.1f MiB: program and libraries %.1f, "
                "main heap %.1f, stacks %.1f (%lld thread stacks), other anonymous %.1f, database mapped %.1f",
                mebibytes(statusKiB("VmHWM")), mebibytes(beforeScanKiB), mebibytes(statusKiB("VmRSS")),
                mebibytes(totals.programKiB), mebibytes(totals.heapKiB), mebibytes(totals.stackKiB),
                totals.threadStacks, mebibytes(totals.otherAnonKiB), mebibytes(totals.databaseKiB));
    std::snprintf(second, sizeof second, "memory: malloc holds %.1f MiB in use and %.1f MiB free in its arenas; SQLite holds %.1f MiB "
                "(at most %.1f MiB during the run)",
                static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0,
                static_cast<double>(heap.fordblks) / 1048576.0,
                static_cast<double>(sqlite3_memory_used()) / 1048576.0,
                static_cast<double>(sqlite3_memory_highwater(0)) / 1048576.0);
    return std::string(first) + "\n" + second + "\n";
}

}  // namespace geminor::bench
