#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace geminor::platform {

// An observable value. Every set() publishes the new value to the subscribers,
// in the order they subscribed, also when it equals the old one. Not
// thread-safe: the owner confines it to one thread (the main thread for the
// model and its services), and subscribers run on that thread.
template <class T>
class Published {
public:
    using Token = std::uint64_t;
    using Subscriber = std::function<void(const T&)>;

    Published() = default;
    explicit Published(T initial) : value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const { return value_; }
    operator const T&() const { return value_; }

    void set(T newValue) { (void)exchange(std::move(newValue)); }

    // set(), handing back the old value instead of destroying it here, for an
    // owner that frees large values elsewhere.
    T exchange(T newValue)
    {
        T old = std::exchange(value_, std::move(newValue));
        publish();
        return old;
    }

    // Edits the value in place, then publishes it: for an owner that changes
    // a few elements of a large value.
    template <class Edit>
    void modify(Edit edit)
    {
        edit(value_);
        publish();
    }

    Token subscribe(Subscriber subscriber)
    {
        Token token = nextToken_++;
        subscribers_.emplace(token, std::move(subscriber));
        return token;
    }

    void unsubscribe(Token token) { subscribers_.erase(token); }

private:
    void publish()
    {
        // A copy, so a subscriber may unsubscribe (itself or others) while called.
        auto subscribers = subscribers_;
        for (auto& [token, subscriber] : subscribers) {
            if (subscribers_.count(token))
                subscriber(value_);
        }
    }

    T value_{};
    std::map<Token, Subscriber> subscribers_;
    Token nextToken_ = 1;
};

}  // namespace geminor::platform
