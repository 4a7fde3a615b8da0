#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace geminor::platform {

// The failure half of an Expected, so that `return Unexpected{error};` reads
// as what it is even when the value and error types could convert.
template <class Error>
struct Unexpected {
    Error error;
};
template <class Error>
Unexpected(Error) -> Unexpected<Error>;

// Either the value of a call that worked or the error that took its place,
// returned instead of thrown: the caller must look at it before using the
// value (GCC 12 has no std::expected). Reading the side that is not there is
// a programming error (asserted).
template <class Value, class Error>
class [[nodiscard]] Expected {
public:
    Expected(Value value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class E>
    Expected(Unexpected<E> failure) : state_(std::in_place_index<1>, std::move(failure.error))
    {
    }

    bool hasValue() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return hasValue(); }

    Value& value() &
    {
        assert(hasValue());
        return *std::get_if<0>(&state_);
    }
    const Value& value() const&
    {
        assert(hasValue());
        return *std::get_if<0>(&state_);
    }
    Value&& value() && { return std::move(value()); }
    Value& operator*() & { return value(); }
    const Value& operator*() const& { return value(); }
    Value&& operator*() && { return std::move(value()); }
    Value* operator->() { return &value(); }
    const Value* operator->() const { return &value(); }

    const Error& error() const
    {
        assert(!hasValue());
        return *std::get_if<1>(&state_);
    }

private:
    std::variant<Value, Error> state_;
};

}  // namespace geminor::platform
