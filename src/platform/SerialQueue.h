#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace geminor::platform {

// A block of work that can be cancelled until it starts. Cancelling a running
// or finished item has no effect on it; the body may poll isCancelled().
class WorkItem {
public:
    explicit WorkItem(std::function<void()> body) : body_(std::move(body)) {}

    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }
    // Runs the body unless the item was cancelled first.
    void perform();

private:
    std::function<void()> body_;
    std::atomic<bool> cancelled_{false};
};

// A queue that runs its work one item at a time, in the order submitted, on
// one thread of its own. Thread-safe. `sync` onto the queue from the queue
// itself would wait for itself forever, so it aborts with a message instead.
// The destructor runs what was already submitted (not what is still delayed)
// and joins the thread. An asynchronous item that throws is reported through
// TaskFailure and the queue serves on; what `sync` work throws reaches the
// caller of `sync`.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(std::function<void()> work);
    void async(std::shared_ptr<WorkItem> item);

    // Runs `work` on the queue and waits for it; returns its result.
    template <class F>
    auto sync(F&& work) -> std::invoke_result_t<F&>
    {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            syncVoid([&] { work(); });
        } else {
            std::optional<R> result;
            syncVoid([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // Runs `item` on the queue after `seconds`; cancel it to drop it.
    std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> work);
    void asyncAfter(double seconds, std::shared_ptr<WorkItem> item);

    // True when called from a work item of this queue.
    bool isCurrent() const;
    // Aborts with `what` and the queue label when not called from this queue.
    void assertCurrent(const char* what) const;
    // The queue whose work item is running on this thread, or nullptr.
    static const SerialQueue* current();

private:
    void syncVoid(const std::function<void()>& work);
    void run();

    using Clock = std::chrono::steady_clock;
    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<WorkItem>> ready_;
    std::multimap<Clock::time_point, std::shared_ptr<WorkItem>> delayed_;
    bool stopping_ = false;
    bool busy_ = false;  // an item runs, on the queue's thread or inline in a caller's sync
    std::thread thread_;
};

}  // namespace geminor::platform
