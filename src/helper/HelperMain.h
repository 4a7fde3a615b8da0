#pragma once

#include <filesystem>

namespace geminor::helper {

// The helper program: reads its configuration (HelperConfiguration, from its
// default place, or from the file after "--config", which only test
// installations use), listens on its socket (the one systemd hands over when
// socket-activated, otherwise its own), serves the allowed application until
// SIGTERM, then posts its inactive notice and exits with status 0.
// Returns only on a start-up failure (status 1) or bad arguments (status 2).
int helperMain(int argc, char** argv);

// The SIGTERM handling: logs, posts the inactive notice, waits until the log
// has handled every line, and ends the process with status 0.
[[noreturn]] void handleTermination(const std::filesystem::path& noticeFolder);

}  // namespace geminor::helper
