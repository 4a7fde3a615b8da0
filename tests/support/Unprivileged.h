#pragma once

// Runs test code as an unprivileged user. Root reads every folder whatever its
// mode, so "unreadable" can only be seen without root: as root the body runs
// in a forked child that has become nobody (uid and gid 65534, no groups),
// otherwise in this process. The body's text comes back to the caller.

#include <gtest/gtest.h>

#include "support/QuietThreads.h"

#include <csignal>
#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace geminor::testing {

inline std::optional<std::string> runUnprivileged(const std::function<std::string()>& body)
{
    if (::geteuid() != 0)
        return body();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return std::nullopt;
    waitUntilOtherThreadsSleep();
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(pipeFds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0
            || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        const std::string text = body();
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(pipeFds[1], text.data() + done, text.size() - done);
            if (n <= 0)
                ::_exit(4);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

}  // namespace geminor::testing
