/*
 * The constructor starts an agent process and completes the base URL with the port it came up on;
 * the destructor kills that process, so a client must not outlive the object it got its URL from.
 * Check running() first: without a port above 0 the URL leads nowhere.
 */
#pragma once

// geminor-test-agent over a folder for a benchmark, on the first free port of
// a range; killed when the object goes away.

#include "nas/AgentProcess.h"

#include <signal.h>

#include <string>
#include <tuple>

namespace geminor::bench {

inline constexpr const char* kBenchCode = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kBenchDeployment = "00000000-0000-4000-8000-000000000000";

class BenchAgent {
public:
    BenchAgent(const std::string& agentPath, const std::string& root, const std::string& host, int first, int last)
        : baseURL_("http://" + host + ":")
    {
        std::tie(pid_, port_) = testing::startTestAgent(
            {agentPath, "--root", root, "--host", host, "--ports", std::to_string(first) + "-" + std::to_string(last),
             "--deployment", kBenchDeployment},
            kBenchCode);
        baseURL_ += std::to_string(port_);
    }
    ~BenchAgent()
    {
        // kill() with a pid of -1 would signal every process this user may signal, so an unset pid
        // must never reach it.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            testing::detail::waitForExit(pid_);
        }
    }
    // A copy would kill the same pid a second time, when it may already belong to another process.
    BenchAgent(const BenchAgent&) = delete;
    BenchAgent& operator=(const BenchAgent&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string& baseURL() const { return baseURL_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string baseURL_;
};

}  // namespace geminor::bench
