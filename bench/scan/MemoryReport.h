#pragma once

// Where a driver's resident memory lies, for the scan benchmark: the peak the
// kernel recorded, and the resident pages of each kind of mapping once the
// scan has ended (the program and its libraries, the main heap, thread
// stacks, the other anonymous mappings: the other malloc arenas, SQLite's
// page lines and blocks mapped on their own), with what malloc and SQLite
// say they hold.

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DriverSupport.h"
#include "scan/database/SQLitePageMemory.h"

namespace geminor::bench {

struct MappingTotals {
    long long programKiB = 0;      // file-backed: the executable and its libraries
    long long databaseKiB = 0;     // file-backed: the database, when SQLite maps it
    long long heapKiB = 0;         // [heap]: the main malloc arena
    long long stackKiB = 0;        // the main thread's stack and the thread stacks
    long long threadStacks = 0;    // mappings the size of a thread stack
    long long otherAnonKiB = 0;    // the other arenas, SQLite's page lines, blocks mapped on their own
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

// The bytes of SQLite's page cache lines in use: SQLite's pages lie apart
// from malloc's heaps (see SQLitePageMemory.h).
inline double pageLineBytes()
{
    const PageLines* lines = sqlitePageLines();
    return lines ? static_cast<double>(lines->linesInUse() * lines->lineSize()) : 0.0;
}

// The resident and the file-backed resident pages of this process (in
// pages), from /proc/self/statm, read without a block from the heap: the
// sampler below reads them 500 times a second, and should not churn the
// heap whose peak it measures.
inline bool readStatm(long long& resident, long long& shared)
{
    const int file = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    char text[128];
    const ssize_t length = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (length <= 0)
        return false;
    text[length] = '\0';
    char* at = text;
    std::strtoll(at, &at, 10);  // the size of the address space
    resident = std::strtoll(at, &at, 10);
    shared = std::strtoll(at, &at, 10);
    return true;
}

// The make-up of the resident memory at its highest, sampled every 2 ms on
// a thread of its own while it lives: resident pages (from /proc/self/statm)
// split into file-backed ones (the program, its libraries) and anonymous
// ones, and of those what malloc holds in use (SQLite's share apart) and
// holds free in its arenas. The highest is kept for the whole run and for
// each phase the scan's progress named (setPhase), so that a peak can be
// traced to the step that made it. The data in use counts SQLite's page
// lines with malloc's blocks.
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

    // The phase the scan reports now; the samples from here on count for it.
    void setPhase(const std::string& phase)
    {
        std::lock_guard lock(mutex_);
        if (!phases_.empty() && phases_.back().first == phase)
            return;
        phases_.emplace_back(phase, Sample{});
    }

    double peakResident() const { return peak_.resident; }
    // The file-backed part of the peak (the program and its libraries), bytes.
    double peakFileBacked() const { return peak_.shared; }

    // The peak split into the program's files, SQLite's memory, the scan's
    // own data and the rest: free room malloc keeps resident (what it holds
    // free in all may be more, part of it handed back to the system), stacks
    // and arena headers.
    std::string line() const
    {
        char text[640];
        std::snprintf(text, sizeof text,
                      "memory at the peak (sampled every 2 ms): resident %.1f MiB = files mapped %.1f (program, "
                      "libraries) + SQLite %.1f + the scan's data %.1f (scan cache, file lists, read buffers, "
                      "queued writes) + the rest %.1f (free room malloc keeps resident, stacks, arena headers); "
                      "data in use %.1f (malloc's and SQLite's page lines), free in malloc's arenas %.1f",
                      mib(peak_.resident), mib(peak_.shared), mib(peak_.sqlite), mib(peak_.inUse - peak_.sqlite),
                      mib(peak_.resident - peak_.shared - peak_.inUse), mib(peak_.inUse), mib(peak_.free));
        return text;
    }

    // The highest resident size of each phase in the order the phases came
    // (a phase that comes back counts anew), with the scan's own data
    // (malloc's in use less SQLite's) and malloc's free room at that moment.
    std::string phaseLine() const
    {
        std::string text = "memory by phase (highest resident MiB: the scan's data in use, SQLite, free in malloc's "
                           "arenas):";
        for (std::size_t i = 0; i < phases_.size(); ++i) {
            const auto& [phase, at] = phases_[i];
            if (at.resident == 0)
                continue;
            char part[160];
            std::snprintf(part, sizeof part, "%s %s %.1f: %.1f, %.1f, %.1f", i == 0 ? "" : ";", phase.c_str(),
                          mib(at.resident), mib(at.inUse - at.sqlite), mib(at.sqlite), mib(at.free));
            text += part;
        }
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

    static double mib(double bytes) { return bytes / 1048576.0; }

    void sample()
    {
        long long resident = 0, shared = 0;
        if (!readStatm(resident, shared))
            return;
        const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
        const double bytes = static_cast<double>(resident) * page;
        Sample* phase = phases_.empty() ? nullptr : &phases_.back().second;
        if (bytes <= peak_.resident && (!phase || bytes <= phase->resident))
            return;
        const struct mallinfo2 heap = ::mallinfo2();
        const Sample now{bytes, static_cast<double>(shared) * page,
                         static_cast<double>(heap.uordblks + heap.hblkhd) + pageLineBytes(),
                         static_cast<double>(heap.fordblks),
                         static_cast<double>(sqlite3_memory_used())};
        if (bytes > peak_.resident)
            peak_ = now;
        if (phase && bytes > phase->resident)
            *phase = now;
    }

    Sample peak_;
    std::vector<std::pair<std::string, Sample>> phases_;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

// The resident file-backed pages of this process (the program and its
// libraries), in bytes.
inline double fileBackedResident()
{
    long long resident = 0, shared = 0;
    if (!readStatm(resident, shared))
        return 0;
    return static_cast<double>(shared) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// What the scan may hold above its floor: room for its working lists and
// read buffers, which a scan of any size needs some of.
constexpr double scanAllowanceMiB = 4.0;

// The SQLite figures a report needs from the scan's start: call start()
// just before the scan.
struct SQLiteAtStart {
    long long used = 0;

    void start()
    {
        used = sqlite3_memory_used();
        sqlite3_memory_highwater(1);  // from here on the high-water mark is the scan's
    }
    // How far SQLite's own memory rose above what it held at the start.
    double growthMiB() const
    {
        return static_cast<double>(std::max<long long>(sqlite3_memory_highwater(0) - used, 0)) / 1048576.0;
    }
};

// The report's lines; `beforeScanKiB` is the resident size measured once
// the database was open and the scan cache loaded. The floor is what the
// scan can't do without: the resident size before it (program, libraries,
// the open database, the loaded scan cache), the program's and libraries'
// pages first touched during it (`pagedInMiB`: the code of the digests and
// of SQLite's writes, which no list of the scan holds), and SQLite's rise
// during it (its page cache holds the pages the scan's batches write). The
// target is the floor and the scan's allowance.
inline std::string memoryReport(long long beforeScanKiB, double pagedInMiB, const SQLiteAtStart& sqlite,
                                const std::string& databasePath)
{
    const auto totals = mappingTotals(databasePath);
    const struct mallinfo2 heap = ::mallinfo2();
    const double peak = mebibytes(statusKiB("VmHWM"));
    const double floor = mebibytes(beforeScanKiB) + pagedInMiB + sqlite.growthMiB();
    const double target = floor + scanAllowanceMiB;
    char zeroth[640];
    char first[512];
    char second[512];
    std::snprintf(zeroth, sizeof zeroth,
                  "memory: floor %.1f MiB = before the scan %.1f (program, libraries, the open database) + the "
                  "program's and libraries' pages paged in during the scan %.1f + SQLite's rise during the scan "
                  "%.1f; target (floor + %.0f MiB) %.1f MiB; peak %.1f MiB, %.1f above the floor: peak / target "
                  "%.3f (target <= 1); without the pages paged in, floor %.1f MiB, peak / (floor + %.0f MiB) %.3f",
                  floor, mebibytes(beforeScanKiB), pagedInMiB, sqlite.growthMiB(), scanAllowanceMiB, target, peak,
                  peak - floor, peak / target, floor - pagedInMiB, scanAllowanceMiB,
                  peak / (target - pagedInMiB));
    std::snprintf(first, sizeof first, "memory: peak %.1f MiB; before the scan %.1f MiB; after it %.1f MiB: program and libraries %.1f, "
                "main heap %.1f, stacks %.1f (%lld thread stacks), other anonymous %.1f, database mapped %.1f",
                peak, mebibytes(beforeScanKiB), mebibytes(statusKiB("VmRSS")),
                mebibytes(totals.programKiB), mebibytes(totals.heapKiB), mebibytes(totals.stackKiB),
                totals.threadStacks, mebibytes(totals.otherAnonKiB), mebibytes(totals.databaseKiB));
    std::snprintf(second, sizeof second, "memory: malloc holds %.1f MiB in use and %.1f MiB free in its arenas; SQLite's page "
                "lines hold %.1f MiB; SQLite holds %.1f MiB (at most %.1f MiB during the run)",
                static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0,
                static_cast<double>(heap.fordblks) / 1048576.0, pageLineBytes() / 1048576.0,
                static_cast<double>(sqlite3_memory_used()) / 1048576.0,
                static_cast<double>(sqlite3_memory_highwater(0)) / 1048576.0);
    return std::string(zeroth) + "\n" + first + "\n" + second + "\n";
}

}  // namespace geminor::bench
