#pragma once

// Runs test code as an unprivileged user. Root reads every folder whatever its
// mode, so "unreadable" can only be seen without root: as root the body runs
// in a forked child that has become nobody (uid and gid 65534, no groups),
// otherwise in this process. The body's text comes back to the caller.

#include <gtest/gtest.h>

#include "support/QuietThreads.h"

#include <csignal>
#include <filesystem>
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

// A path of `program` that nobody (uid 65534) can run: its own when nobody
// reaches it; else a copy in `folder`, as a build folder in root's home
// (mode 0700) is out of nobody's reach. None when nobody can run either,
// with `reason` saying why, for GTEST_SKIP.
inline std::optional<std::string> programNobodyCanRun(const std::string& program, const std::filesystem::path& folder,
                                                      std::string& reason)
{
    const auto nobodyRuns = [](const std::string& path) {
        return runInChildProcess([] { return becomeUser(65534); },
                                 [&] { return std::string(::access(path.c_str(), X_OK) == 0 ? "yes" : "no"); }) ==
               std::optional<std::string>("yes");
    };
    if (nobodyRuns(program))
        return program;
    const auto copy = folder / std::filesystem::path(program).filename();
    std::error_code error;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (!error)
        std::filesystem::permissions(copy, std::filesystem::perms(0755), error);
    if (!error && nobodyRuns(copy.string()))
        return copy.string();
    reason = "the user nobody cannot run " + program + " or a copy of it in " + folder.string() +
             (error ? " (" + error.message() + ")" : std::string()) +
             ": run the tests from a folder nobody can reach";
    return std::nullopt;
}

}  // namespace geminor::testing
