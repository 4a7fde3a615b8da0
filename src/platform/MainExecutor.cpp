/*
 * Queues closures from any thread and runs them on the thread that pumps. post appends to ready_;
 * postAfter files the closure in delayed_, sorted by due time, and that time in deadlines_, from
 * which cancel rebuilds the key. runPending moves due items to the back of ready_ and runs them
 * one by one from the front. One mutex guards this state and is released before work, the wake
 * handler or the observer is called, so these may call back into the executor.
 */
#include "platform/MainExecutor.h"

namespace geminor::platform {

MainExecutor& MainExecutor::shared()
{
    static MainExecutor* instance = new MainExecutor();  // never destroyed: posts may arrive at exit
    return *instance;
}

void MainExecutor::post(std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        ready_.emplace_back(Token{0}, std::move(work));
    }
    wake();
}

MainExecutor::Token MainExecutor::postAfter(double seconds, std::function<void()> work)
{
    auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    Token token;
    {
        std::lock_guard lock(mutex_);
        token = nextToken_++;
        // The token in the key keeps items with equal due times apart and in posting order. Both
        // maps must change under the same lock, or cancel would miss the item.
        delayed_.emplace(std::make_pair(due, token), std::move(work));
        deadlines_.emplace(token, due);
    }
    wake();
    return token;
}

void MainExecutor::cancel(Token token)
{
    // Plain posts all carry token 0, so without this test the erase below would drop every one of
    // them still queued.
    if (token == 0)
        return;
    std::lock_guard lock(mutex_);
    auto found = deadlines_.find(token);
    if (found != deadlines_.end()) {
        delayed_.erase(std::make_pair(found->second, token));
        deadlines_.erase(found);
        return;
    }
    // Already due: it may still wait in the ready queue of a pump in progress.
    std::erase_if(ready_, [token](const auto& entry) { return entry.first == token; });
}

bool MainExecutor::isMainThread() const
{
    std::lock_guard lock(mutex_);
    return mainThread_ == std::this_thread::get_id();
}

void MainExecutor::bindToCurrentThread()
{
    std::lock_guard lock(mutex_);
    mainThread_ = std::this_thread::get_id();
}

void MainExecutor::setWakeHandler(std::function<void()> handler)
{
    {
        std::lock_guard lock(mutex_);
        wakeHandler_ = std::move(handler);
    }
    // Work posted before there was a handler has woken nobody, so the new handler is called at
    // once.
    wake();
}

void MainExecutor::wake()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Called from a copy after unlocking: the handler may ask for nextDeadline, which takes
        // the same mutex, or be replaced meanwhile.
        handler = wakeHandler_;
    }
    if (handler)
        handler();
}

void MainExecutor::setRunTimeObserver(std::function<void(Clock::duration)> observer)
{
    std::lock_guard lock(mutex_);
    runTimeObserver_ =
        observer ? std::make_shared<const std::function<void(Clock::duration)>>(std::move(observer)) : nullptr;
}

int MainExecutor::runPending()
{
    int ran = 0;
    for (;;) {
        std::function<void()> work;
        std::shared_ptr<const std::function<void(Clock::duration)>> observer;
        {
            std::lock_guard lock(mutex_);
            if (mainThread_ == std::thread::id{})
                mainThread_ = std::this_thread::get_id();
            auto now = Clock::now();
            // Due items go behind those already ready, earliest first. Once its deadlines_ entry
            // is gone, an item can be cancelled only through ready_, which is why it keeps its
            // token there.
            while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
                auto token = delayed_.begin()->first.second;
                deadlines_.erase(token);
                ready_.emplace_back(token, std::move(delayed_.begin()->second));
                delayed_.erase(delayed_.begin());
            }
            if (ready_.empty())
                return ran;
            // Taken off the queue before it runs, so a pump nested inside the work does not run it
            // again.
            work = std::move(ready_.front().second);
            ready_.pop_front();
            observer = runTimeObserver_;
        }
        if (observer) {
            const auto start = Clock::now();
            work();
            (*observer)(Clock::now() - start);
        } else {
            work();
        }
        ++ran;
    }
}

bool MainExecutor::pumpUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        // Pumps before testing, so even a timeout of zero runs what is due and lets it satisfy the
        // condition.
        runPending();
        if (done())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void MainExecutor::pumpFor(double seconds)
{
    pumpUntil([] { return false; }, seconds);
}

MainExecutor::Clock::time_point MainExecutor::nextDeadline() const
{
    std::lock_guard lock(mutex_);
    return delayed_.empty() ? Clock::time_point::max() : delayed_.begin()->first.first;
}

std::size_t MainExecutor::pendingCount() const
{
    std::lock_guard lock(mutex_);
    return ready_.size() + delayed_.size();
}

void MainExecutor::discardAll()
{
    std::lock_guard lock(mutex_);
    ready_.clear();
    delayed_.clear();
    deadlines_.clear();
}

}  // namespace geminor::platform
