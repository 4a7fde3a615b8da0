#pragma once

// What the command-line drivers of the benchmarks share: a home of their own
// and the lines they wrote to the application log.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/LogManager.h"

namespace geminor::bench {

// HOME and the XDG folders under `home`, before anything reads them.
inline void useHome(const std::filesystem::path& home)
{
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
}

// One of /proc/self/status's memory lines ("VmRSS", "VmHWM", …), in KiB; 0
// when missing.
inline long long statusKiB(const std::string& key)
{
    std::ifstream stream("/proc/self/status");
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind(key + ":", 0) == 0)
            return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return 0;
}

// rchar, syscr, read_bytes… of this process.
inline std::map<std::string, long long> readCounters()
{
    std::map<std::string, long long> counters;
    std::ifstream stream("/proc/self/io");
    std::string key;
    long long value;
    while (stream >> key >> value)
        counters[key.substr(0, key.size() - 1)] = value;
    return counters;
}

inline std::uintmax_t logSize()
{
    std::error_code error;
    const auto path = LogManager::shared().logPath();
    const auto size = path ? std::filesystem::file_size(*path, error) : 0;
    return error ? 0 : size;
}

// The log lines written since the log held `from` bytes.
inline std::vector<std::string> logLinesSince(std::uintmax_t from)
{
    LogManager::shared().flush();
    std::vector<std::string> lines;
    const auto path = LogManager::shared().logPath();
    if (!path)
        return lines;
    std::ifstream stream(*path, std::ios::binary);
    stream.seekg(static_cast<std::streamoff>(from));
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace geminor::bench
