#pragma once

#include <functional>
#include <string>

namespace geminor::platform {

// What becomes of an exception that a task of a serial queue or worker pool
// lets out: the queue catches it and serves on, and the failure is reported,
// with the queue's label, to the reporter the program installed (the
// application installs its log), or else written to standard error.
namespace TaskFailure {

using Reporter = std::function<void(const std::string& message)>;

// Replaces the reporter; an empty one restores standard error. Any thread.
void setReporter(Reporter reporter);

// Runs `task`; reports what it throws instead of letting it end the thread.
void runGuarded(const std::string& queueLabel, const std::function<void()>& task) noexcept;

}  // namespace TaskFailure

}  // namespace geminor::platform
