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
#include <vector>

namespace geminor::testing {

// Runs `body` in a forked child once `prepare` (in the child, before the
// body) succeeded; the body's text, or nothing when the child failed.
inline std::optional<std::string> runInChildProcess(const std::function<bool()>& prepare,
                                                    const std::function<std::string()>& body)
{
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
        if (!prepare())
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

// In a child of root's: becomes the user `uid`, of the primary group of the
// same number and the supplementary `groups`, for good.
inline bool becomeUser(uid_t uid, const std::vector<gid_t>& groups = {})
{
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(uid, uid, uid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

inline std::optional<std::string> runUnprivileged(const std::function<std::string()>& body)
{
    if (::geteuid() != 0)
        return body();
    return runInChildProcess([] { return becomeUser(65534); }, body);
}

}  // namespace geminor::testing
