#include "platform/SerialQueue.h"

#include "platform/TaskFailure.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace geminor::platform {

namespace {
thread_local const SerialQueue* tCurrentQueue = nullptr;
}

void WorkItem::perform()
{
    if (!isCancelled() && body_)
        body_();
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label))
{
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void SerialQueue::async(std::function<void()> work)
{
    async(std::make_shared<WorkItem>(std::move(work)));
}

void SerialQueue::async(std::shared_ptr<WorkItem> item)
{
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(item));
    }
    wake_.notify_one();
}

std::shared_ptr<WorkItem> SerialQueue::asyncAfter(double seconds, std::function<void()> work)
{
    auto item = std::make_shared<WorkItem>(std::move(work));
    asyncAfter(seconds, item);
    return item;
}

void SerialQueue::asyncAfter(double seconds, std::shared_ptr<WorkItem> item)
{
    auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(due, std::move(item));
    }
    wake_.notify_one();
}

bool SerialQueue::isCurrent() const { return tCurrentQueue == this; }

const SerialQueue* SerialQueue::current() { return tCurrentQueue; }

void SerialQueue::assertCurrent(const char* what) const
{
    if (isCurrent())
        return;
    std::fprintf(stderr, "%s must run on queue \"%s\"\n", what, label_.c_str());
    std::abort();
}

void SerialQueue::syncVoid(const std::function<void()>& work)
{
    if (isCurrent()) {
        std::fprintf(stderr, "sync onto queue \"%s\" from the queue itself would deadlock\n",
                     label_.c_str());
        std::abort();
    }
    // An idle queue runs the work on the calling thread, as the queue would:
    // alone and in order, with isCurrent() true. That spares two thread
    // switches per call, which callers that sync once per file depend on.
    {
        std::unique_lock lock(mutex_);
        if (!busy_ && ready_.empty()) {
            busy_ = true;
            lock.unlock();
            struct Restore {
                SerialQueue& queue;
                const SerialQueue* previous = tCurrentQueue;
                ~Restore()
                {
                    tCurrentQueue = previous;
                    bool wake = false;
                    {
                        std::lock_guard relock(queue.mutex_);
                        queue.busy_ = false;
                        // The queue's thread waits for the end of inline work
                        // only when it has something to run, time or stop;
                        // otherwise waking it costs two thread switches for
                        // nothing on every call.
                        wake = !queue.ready_.empty() || !queue.delayed_.empty() || queue.stopping_;
                    }
                    if (wake)
                        queue.wake_.notify_one();
                }
            } restore{*this};
            tCurrentQueue = this;
            work();
            return;
        }
    }
    // What the work throws goes to the caller, as it does when run inline.
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
    if (failure)
        std::rethrow_exception(failure);
}

void SerialQueue::run()
{
    tCurrentQueue = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        auto now = Clock::now();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            ready_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        if (!ready_.empty() && !busy_) {
            auto item = std::move(ready_.front());
            ready_.pop_front();
            busy_ = true;
            lock.unlock();
            TaskFailure::runGuarded(label_, [&item] { item->perform(); });
            item.reset();
            lock.lock();
            busy_ = false;
            continue;
        }
        // While a caller runs its sync work inline, its end wakes this loop.
        if (stopping_ && ready_.empty() && !busy_)
            break;
        if (delayed_.empty() || busy_)
            wake_.wait(lock);
        else
            wake_.wait_until(lock, delayed_.begin()->first);
    }
    tCurrentQueue = nullptr;
}

}  // namespace geminor::platform
