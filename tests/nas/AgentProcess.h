#pragma once

// Starting geminor-test-agent, for tests and benchmarks alike (no test
// framework needed).

#include "support/TestFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace geminor::testing {

// Starts the agent with `arguments` (the program first) and the access code
// in its environment, never in argv. Returns its pid and the port it listens
// on, read from its first line ("port N"), or 0 when it did not start.
inline std::pair<pid_t, int> startTestAgent(const std::vector<std::string>& arguments, const std::string& code)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {-1, 0};
    ::setenv("GEMINOR_CODE", code.c_str(), 1);
    const pid_t pid = detail::spawn(arguments, fds[1], true);
    ::unsetenv("GEMINOR_CODE");
    ::close(fds[1]);
    std::string output;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        output.push_back(c);
    ::close(fds[0]);
    return {pid, output.rfind("port ", 0) == 0 ? std::stoi(output.substr(5)) : 0};
}

}  // namespace geminor::testing
