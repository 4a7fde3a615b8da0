#pragma once

#include <cstddef>
#include <mutex>

namespace geminor::helper {

// The memory the helper's requests share for what grows with what they ask:
// the lists a request decodes to, the replies they build (file lists, names,
// bytes read), a folder walk's findings. A request takes its part as its
// work grows and gives it back once its reply is sent. Whatever is not free
// at once is refused, never waited for: two requests can then never wait
// for each other, and the request refused ends with a clear error. The
// counts are estimates of the heap the work takes, on the high side.
// Thread-safe.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t bytes) : total_(bytes) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t total() const { return total_; }
    std::size_t taken() const;

    // One request's part. Given back when it goes.
    class Share {
    public:
        explicit Share(MemoryBudget& budget) : budget_(budget) {}
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Takes `bytes` more when they are free; false (nothing taken) when not.
        [[nodiscard]] bool take(std::size_t bytes);
        std::size_t taken() const { return taken_; }

    private:
        MemoryBudget& budget_;
        std::size_t taken_ = 0;
    };

private:
    bool take(std::size_t bytes);
    void give(std::size_t bytes);

    const std::size_t total_;
    mutable std::mutex mutex_;
    std::size_t taken_ = 0;
};

}  // namespace geminor::helper
