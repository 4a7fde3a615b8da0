#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace geminor {

// A set for the values of an index whose sets mostly hold one or two
// elements: the elements sit in one vector, found by a linear search while
// the set is small and through a map of positions once it grows. A set of one
// element costs a single small allocation, where a hash set costs a bucket
// array and a node. Iteration order is unspecified and changes when an
// element is erased. Plain value, not thread-safe.
template <class T, class Hash = std::hash<T>>
class SmallSet {
public:
    using const_iterator = typename std::vector<T>::const_iterator;

    SmallSet() = default;
    SmallSet(const SmallSet& other) : items_(other.items_)
    {
        if (other.positions_)
            positions_ = std::make_unique<Positions>(*other.positions_);
    }
    SmallSet& operator=(const SmallSet& other)
    {
        if (this != &other)
            *this = SmallSet(other);
        return *this;
    }
    // A moved-from set is empty.
    SmallSet(SmallSet&& other) noexcept
        : items_(std::exchange(other.items_, {})), positions_(std::move(other.positions_))
    {
    }
    SmallSet& operator=(SmallSet&& other) noexcept
    {
        items_ = std::exchange(other.items_, {});
        positions_ = std::move(other.positions_);
        return *this;
    }

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    bool contains(const T& value) const { return position(value) != npos; }

    // False when the value was already there.
    bool insert(const T& value)
    {
        if (contains(value))
            return false;
        items_.push_back(value);
        if (positions_)
            positions_->emplace(value, items_.size() - 1);
        else if (items_.size() == indexedFrom)
            buildPositions();
        return true;
    }

    // False when the value was not there. The last element takes the place
    // of the erased one.
    bool erase(const T& value)
    {
        const std::size_t at = position(value);
        if (at == npos)
            return false;
        if (positions_)
            positions_->erase(value);
        if (at + 1 != items_.size()) {
            items_[at] = std::move(items_.back());
            if (positions_)
                (*positions_)[items_[at]] = at;
        }
        items_.pop_back();
        if (items_.empty()) {
            // An emptied set keeps no memory: an index may hold many of them.
            items_ = {};
            positions_.reset();
        }
        return true;
    }

    void clear()
    {
        items_ = {};
        positions_.reset();
    }

private:
    using Positions = std::unordered_map<T, std::size_t, Hash>;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Below this many elements a linear search beats hashing.
    static constexpr std::size_t indexedFrom = 16;

    std::size_t position(const T& value) const
    {
        if (positions_) {
            auto it = positions_->find(value);
            return it == positions_->end() ? npos : it->second;
        }
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i] == value)
                return i;
        return npos;
    }

    void buildPositions()
    {
        positions_ = std::make_unique<Positions>();
        positions_->reserve(items_.size() * 2);
        for (std::size_t i = 0; i < items_.size(); ++i)
            positions_->emplace(items_[i], i);
    }

    std::vector<T> items_;
    std::unique_ptr<Positions> positions_;  // set once the set has `indexedFrom` elements
};

}  // namespace geminor
