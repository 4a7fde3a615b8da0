#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace geminor::platform {

// Programs are always started from an argument vector (argv[0] an absolute
// path); no shell ever sees the arguments.

struct ProcessResult {
    bool started = false;   // false: the program could not be run at all (see failure)
    int exitStatus = -1;    // the exit status, or 128 + signal number when killed by a signal
    std::string output;     // everything written to standard output
    std::string errorOutput;
    std::string failure;    // why it could not be started, e.g. "/usr/bin/x: No such file or directory"

    bool succeeded() const { return started && exitStatus == 0; }
};

// Runs the program to its end with standard input on /dev/null, collecting
// both output streams. Thread-safe.
ProcessResult runProcess(const std::vector<std::string>& argv);

// Starts the program in a session of its own, standard streams on /dev/null,
// and does not wait for it; it is reaped in the background when it ends.
// Returns its process id, or -1 with the reason in `failure`.
pid_t spawnDetached(const std::vector<std::string>& argv, std::string* failure = nullptr);

}  // namespace geminor::platform
