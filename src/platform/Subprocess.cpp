/*
 * Starts programs through spawn() in two ways: runProcess collects both outputs with drain() and
 * then takes the exit status, while spawnDetached returns at once and leaves the reaping to a
 * thread. The order in runProcess matters: the parent closes its write ends before draining, or
 * end of file would never arrive, and waits only afterwards, since a child blocked on a full pipe
 * could not exit. Failures of spawn() come back through errno, which both callers save before
 * cleaning up.
 */
#include "platform/Subprocess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace geminor::platform {

namespace {

// The pointers borrow the strings in `argv`, which must stay alive and unchanged until posix_spawn
// returns; the closing null marks the end of the list for it.
std::vector<char*> argumentPointers(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

std::string failureText(const std::vector<std::string>& argv, int error)
{
    return (argv.empty() ? std::string("(no program)") : argv[0]) + ": " + std::strerror(error);
}

int waitForExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Death by SIGKILL (9) is reported as 137, which a program can also return by itself.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Spawns with the given file actions; returns the pid or -1 with errno set.
pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions, bool newSession)
{
    // posix_spawn does not search PATH, so a relative name would depend on the current folder; it
    // is refused here before anything is set up.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        errno = EINVAL;
        return -1;
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Signals the caller ignores or blocks must not carry over into the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    auto pointers = argumentPointers(argv);
    pid_t pid = -1;
    int result = posix_spawn(&pid, argv[0].c_str(), actions, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number, so it is put into errno after the destroy call.
    if (result != 0) {
        errno = result;
        return -1;
    }
    return pid;
}

// Reads both pipes until they are closed.
void drain(int outputFd, int errorFd, std::string& output, std::string& errorOutput)
{
    pollfd fds[2] = {{outputFd, POLLIN, 0}, {errorFd, POLLIN, 0}};
    std::string* targets[2] = {&output, &errorOutput};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // A hang-up without POLLIN comes here too: read then returns 0, which is how a closed
            // pipe is noticed.
            ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                targets[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                // poll skips negative descriptors, so the loop goes on with the other pipe alone;
                // the caller still closes the real descriptor.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv)
{
    ProcessResult result;
    int outputPipe[2], errorPipe[2];
    // Close-on-exec keeps these ends out of children that other threads start meanwhile; a write
    // end held there would delay end of file. The copies dup2 makes on 1 and 2 lack the flag and
    // reach the child.
    if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
        result.failure = failureText(argv, errno);
        return result;
    }
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        result.failure = failureText(argv, errno);
        ::close(outputPipe[0]);
        ::close(outputPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 2);
    pid_t pid = spawn(argv, &actions, false);
    int spawnError = errno;
    posix_spawn_file_actions_destroy(&actions);
    ::close(outputPipe[1]);
    ::close(errorPipe[1]);
    if (pid < 0) {
        result.failure = failureText(argv, spawnError);
        ::close(outputPipe[0]);
        ::close(errorPipe[0]);
        return result;
    }
    result.started = true;
    drain(outputPipe[0], errorPipe[0], result.output, result.errorOutput);
    ::close(outputPipe[0]);
    ::close(errorPipe[0]);
    result.exitStatus = waitForExit(pid);
    return result;
}

pid_t spawnDetached(const std::vector<std::string>& argv, std::string* failure)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = spawn(argv, &actions, true);
    int spawnError = errno;
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) {
        if (failure)
            *failure = failureText(argv, spawnError);
        return -1;
    }
    // Whoever ends it later, its exit status is collected here, so it never
    // lingers as a zombie of this process.
    std::thread([pid] { waitForExit(pid); }).detach();
    return pid;
}

}  // namespace geminor::platform
