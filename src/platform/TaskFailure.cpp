/*
 * Runs queue tasks so that an exception ends in a message instead of leaving the thread:
 * runGuarded turns it into text, and report() passes that to the stored reporter, or to standard
 * error when there is none or it throws.
 */
#include "platform/TaskFailure.h"

#include <cstdio>
#include <exception>
#include <mutex>

namespace geminor::platform::TaskFailure {

namespace {

std::mutex reporterMutex;

Reporter& storedReporter()
{
    static auto* reporter = new Reporter();  // queues may outlive static destruction
    return *reporter;
}

void report(const std::string& message) noexcept
{
    try {
        Reporter reporter;
        {
            // The reporter is copied here and called after the lock is released, so it may itself
            // call setReporter without deadlock.
            std::lock_guard lock(reporterMutex);
            reporter = storedReporter();
        }
        if (reporter) {
            reporter(message);
            return;
        }
    } catch (...) {
        // A reporter that fails leaves standard error.
    }
    std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace

void setReporter(Reporter reporter)
{
    std::lock_guard lock(reporterMutex);
    storedReporter() = std::move(reporter);
}

void runGuarded(const std::string& queueLabel, const std::function<void()>& task) noexcept
{
    try {
        task();
    } catch (const std::exception& error) {
        report("A task on queue \"" + queueLabel + "\" failed: " + error.what());
    } catch (...) {
        report("A task on queue \"" + queueLabel + "\" failed with an exception of unknown type");
    }
}

}  // namespace geminor::platform::TaskFailure
