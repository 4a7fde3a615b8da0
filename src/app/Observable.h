#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace geminor::app {

// A value of the window's state whose handlers run only when it really
// changes (values without a comparison count every write as a change).
// Main thread only.
template <class T>
class Observable {
public:
    using Handler = std::function<void(const T&)>;

    Observable() = default;
    explicit Observable(T initial) : value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& value() const { return value_; }
    const T& operator()() const { return value_; }

    void set(T newValue)
    {
        if constexpr (std::equality_comparable<T>) {
            if (newValue == value_)
                return;
        }
        value_ = std::move(newValue);
        auto handlers = handlers_;
        for (auto& [token, handler] : handlers) {
            if (handlers_.count(token))
                handler(value_);
        }
    }

    std::uint64_t onChange(Handler handler)
    {
        const auto token = nextToken_++;
        handlers_.emplace(token, std::move(handler));
        return token;
    }

private:
    T value_{};
    std::map<std::uint64_t, Handler> handlers_;
    std::uint64_t nextToken_ = 1;
};

}  // namespace geminor::app
