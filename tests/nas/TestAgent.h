#pragma once

// Runs geminor-test-agent for one test: a local folder served with the agent
// protocol on a loopback address, stopped when the fixture goes away.

#include "nas/AgentProcess.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace geminor::testing {

inline constexpr const char* kAgentCode = "0123456789abcdef0123456789abcdef";

// A loopback address of this test process's own: ctest runs tests in parallel,
// each in its process, and all of them use the real agent ports.
inline std::string ownLoopbackAddress()
{
    const auto pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(pid / 62'500 % 250 + 1) + "." + std::to_string(pid / 250 % 250 + 1) + "." +
           std::to_string(pid % 250 + 1);
}

// The environment entry that keeps an agent the install script starts on
// this process's own address rather than on every address.
inline std::string ownAgentHostVariable() { return "GEMINOR_TEST_AGENT_HOST=" + ownLoopbackAddress(); }

class TestAgent {
public:
    // Starts the agent on `host`, on the first free port of [first, last].
    TestAgent(const std::string& root, std::vector<std::string> knobs = {}, std::string host = ownLoopbackAddress(),
              int first = 8788, int last = 8797, std::string code = kAgentCode,
              std::string deployment = "00000000-0000-4000-8000-000000000000")
        : log_(logFolder_ / "requests.log"), host_(std::move(host))
    {
        std::vector<std::string> arguments{GEMINOR_TEST_AGENT, "--root", root, "--host", host_, "--ports",
                                           std::to_string(first) + "-" + std::to_string(last), "--deployment",
                                           deployment, "--log", log_.string()};
        arguments.insert(arguments.end(), knobs.begin(), knobs.end());
        std::tie(pid_, port_) = startTestAgent(arguments, code);
    }
    ~TestAgent() { stop(); }
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;

    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            detail::waitForExit(pid_);
            pid_ = -1;
        }
    }
    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string baseURL() const { return "http://" + host_ + ":" + std::to_string(port_); }
    // One line per request: "METHOD /path items=N auth=ok|bad|missing".
    std::vector<std::string> requests() const { return splitLines(readFile(log_.string())); }

private:
    TempFolder logFolder_{"geminor-agent"};
    TempPath log_;
    std::string host_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace geminor::testing
