#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace geminor::platform {

// Named notices between processes, without payload: "something happened".
// A notice is a file named after it in a notice folder; posting replaces that
// file (write a hidden temporary file, then rename it over the name), and
// observers watch the folder with inotify. The folder is writable only by the
// poster (the helper, as root) and readable by everyone.
namespace SystemNotice {

// Where the helper posts its notices unless configured otherwise.
std::filesystem::path defaultFolder();  // /run/app.norvale.geminor

// Posts `name` in `folder`, creating the folder (mode 0755) when missing.
// Returns false with the reason in `error` when the notice cannot be written.
// Any thread; never throws. Names are plain file names (no "/", not "." or
// "..", not beginning with ".").
bool post(const std::string& name, const std::filesystem::path& folder = defaultFolder(),
          std::string* error = nullptr);

// A running observation; destroying it stops delivery and joins its thread.
// Never destroy it from its own handler.
class Observation {
public:
    using Handler = std::function<void(const std::string& name)>;

    // Calls `handler` on the observation's own thread, once per post of one of
    // `names` in `folder` seen after the observation started. A folder that
    // does not exist yet (or disappears) is looked for again every
    // `retrySeconds` until it is there.
    Observation(std::filesystem::path folder, std::vector<std::string> names, Handler handler,
                double retrySeconds = 1.0);
    ~Observation();
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;

    // True while the folder is being watched (for tests that must not post
    // before the watch is in place).
    bool isWatching() const { return watching_.load(); }

private:
    void run();

    std::filesystem::path folder_;
    std::vector<std::string> names_;
    Handler handler_;
    double retrySeconds_;
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> watching_{false};
    std::thread thread_;
};

}  // namespace SystemNotice

}  // namespace geminor::platform
