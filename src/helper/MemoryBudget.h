#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <sys/types.h>

namespace geminor::helper {

// The memory the helper's requests share for what grows with what they ask:
// the lists a request decodes to, the replies they build (file lists, names,
// bytes read), a folder walk's findings, and a built reply until it is sent.
// A request takes its part as its work grows and gives it back once its
// reply is sent or dropped. Whatever is not free at once is refused, never
// waited for: two requests can then never wait for each other, and the
// request refused ends with a clear error. The counts are what the work
// really holds, or close estimates of it on the high side.
//
// One user's requests take at most half of the whole, so that one user,
// however many requests it makes and whether or not it takes its replies,
// always leaves the other half to everyone else. Thread-safe.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t bytes) : total_(bytes), perUser_(bytes / 2) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t total() const { return total_; }
    std::size_t perUser() const { return perUser_; }
    std::size_t taken() const;

    // One request's part, counted against the user who made the request.
    // Given back when it goes.
    class Share {
    public:
        Share(MemoryBudget& budget, uid_t user) : budget_(budget), user_(user) {}
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Takes `bytes` more when they are free, in all and of the user's
        // part; false (nothing taken) when not.
        [[nodiscard]] bool take(std::size_t bytes);
        // Gives back what is held beyond `bytes`.
        void keepAtMost(std::size_t bytes);
        std::size_t taken() const { return taken_; }

    private:
        MemoryBudget& budget_;
        const uid_t user_;
        std::size_t taken_ = 0;
    };

private:
    bool take(uid_t user, std::size_t bytes);
    void give(uid_t user, std::size_t bytes);

    const std::size_t total_;
    const std::size_t perUser_;
    mutable std::mutex mutex_;
    std::size_t taken_ = 0;
    std::map<uid_t, std::size_t> takenByUser_;  // users with a part taken
};

}  // namespace geminor::helper
