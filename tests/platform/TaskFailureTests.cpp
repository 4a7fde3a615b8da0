/*
 * Runs throwing tasks on a WorkerPool and a SerialQueue and checks that each failure becomes a
 * message with the queue's label while later tasks still run. The messages go to a reporter shared
 * by both kinds of queue, or to standard error when the reporter itself throws. Both tests take
 * their reporter away again at the end, so it does not outlive them.
 */
#include "platform/SerialQueue.h"
#include "platform/TaskFailure.h"
#include "platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace TaskFailure = geminor::platform::TaskFailure;
using geminor::platform::SerialQueue;
using geminor::platform::WorkerPool;

namespace {

// Keeps what is reported while it exists.
class ReportedFailures {
public:
    // The reporter captures this object and is called from the queue's threads, hence the lock.
    // The tasks must have finished before the destructor removes it.
    ReportedFailures()
    {
        TaskFailure::setReporter([this](const std::string& message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        });
    }
    ~ReportedFailures() { TaskFailure::setReporter(nullptr); }

    std::vector<std::string> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Runs each task in turn on a queue labelled "app.norvale.geminor.test" and
// returns once all have run.
using RunTasks = std::function<void(const std::vector<std::function<void()>>&)>;

}  // namespace

TEST(TaskFailure, AThrowingTaskIsReportedWithTheQueueLabelAndTheQueueServesOn)
{
    struct Case {
        const char* name;
        RunTasks run;
    };
    const Case cases[]{
        {"worker pool",
         [](const std::vector<std::function<void()>>& tasks) {
             WorkerPool pool("app.norvale.geminor.test", 1);  // one thread: a throw must not end it
             for (const auto& task : tasks)
                 pool.add(task);
             pool.waitUntilIdle();
         }},
        {"serial queue",
         [](const std::vector<std::function<void()>>& tasks) {
             SerialQueue queue("app.norvale.geminor.test");
             for (const auto& task : tasks)
                 queue.async(task);
             // The empty sync runs behind the tasks queued above, so its return means they have
             // all run, and the caller may read ranAfter without a lock.
             queue.sync([] {});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportedFailures failures;
        int ranAfter = 0;

        // The first task throws a std::exception, whose text ends the message; the second throws
        // an int, which has no text to show. The third proves that the thread survived both.
        c.run({[] { throw std::runtime_error("disk gone"); }, [] { throw 7; }, [&] { ++ranAfter; }});

        EXPECT_EQ(ranAfter, 1);
        EXPECT_EQ(failures.messages(),
                  (std::vector<std::string>{
                      "A task on queue \"app.norvale.geminor.test\" failed: disk gone",
                      "A task on queue \"app.norvale.geminor.test\" failed with an exception of unknown type"}));
    }
}

TEST(TaskFailure, AReporterThatThrowsFallsBackToStandardError)
{
    TaskFailure::setReporter([](const std::string&) { throw std::runtime_error("reporter down"); });
    ::testing::internal::CaptureStderr();
    {
        // The inner scope matters: the queue's destructor finishes the submitted task, so its
        // output is complete before the captured text is read.
        SerialQueue queue("app.norvale.geminor.test");
        queue.async([] { throw std::runtime_error("disk gone"); });
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "A task on queue \"app.norvale.geminor.test\" failed: disk gone\n");
    TaskFailure::setReporter(nullptr);
}
