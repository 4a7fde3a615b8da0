#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "model/DuplicateGroup.h"
#include "model/TextOrder.h"

namespace geminor {

// One column of the groups table with its direction: forward puts the smaller
// value first. The model keeps a list of them as `currentSortOrder`.
struct SortKey {
    enum class Field : std::uint8_t { assetName, copyCount, totalSize, wastedSize };
    enum class Direction : std::uint8_t { forward, reverse };
    Field field = Field::wastedSize;
    Direction direction = Direction::reverse;

    friend bool operator==(const SortKey&, const SortKey&) = default;
};

// The starting order: the largest waste first.
inline std::vector<SortKey> defaultSortOrder()
{
    return {SortKey{SortKey::Field::wastedSize, SortKey::Direction::reverse}};
}

// Whether `a` comes before `b`: the keys in turn (names in localized order),
// then the name and the identifier in plain text order, both ascending.
bool groupPrecedes(const DuplicateGroup& a, const DuplicateGroup& b, const std::vector<SortKey>& keys);

// Sorts the sets by the keys, stably. One numeric key takes a sort with the
// comparison built in; names are turned into collation keys once per set.
void sortGroups(std::vector<DuplicateGroup>& groups, const std::vector<SortKey>& keys);
// The same order over sets held elsewhere, which stay where they are.
void sortGroups(std::vector<const DuplicateGroup*>& groups, const std::vector<SortKey>& keys);
void sortGroups(std::vector<std::shared_ptr<const DuplicateGroup>>& groups, const std::vector<SortKey>& keys);

// The order of a whole list of sets by one list of keys, made once: every
// part of the list then takes the order sortGroups gives it by a walk over the
// list instead of a sort, since sortGroups orders by the keys and then by a
// total tie-break (the list's own order last). Any thread.
class ListOrder {
public:
    ListOrder(const std::vector<std::shared_ptr<const DuplicateGroup>>& groups, const std::vector<SortKey>& keys);

    // The sets at `positions` (in the list, ascending) in the order of the keys.
    std::vector<std::shared_ptr<const DuplicateGroup>> arrange(
        const std::vector<std::shared_ptr<const DuplicateGroup>>& groups,
        const std::vector<std::uint32_t>& positions) const;

private:
    std::vector<std::uint32_t> order_;  // the list's positions, in the order of the keys
};

// A ListOrder made by the first pass that needs it; later passes over the
// same list and keys share it.
class LazyListOrder {
public:
    explicit LazyListOrder(std::vector<SortKey> keys) : keys_(std::move(keys)) {}

    const std::vector<SortKey>& keys() const { return keys_; }
    const ListOrder& get(const std::vector<std::shared_ptr<const DuplicateGroup>>& groups)
    {
        std::call_once(once_, [&] { order_ = std::make_unique<ListOrder>(groups, keys_); });
        return *order_;
    }

private:
    const std::vector<SortKey> keys_;
    std::once_flag once_;
    std::unique_ptr<ListOrder> order_;
};

// The same order through groupPrecedes alone, for comparison with sortGroups.
void sortGroupsByComparator(std::vector<DuplicateGroup>& groups, const std::vector<SortKey>& keys);

// The copies of one set: the primary first, then by path.
void sortPathsPrimaryFirst(std::vector<DuplicatePath>& copies);

// Rescan targets: fewer characters first (a folder before all it holds), then
// by path. `path` projects an element to its path.
template <class T, class Path>
void sortByRescanTargetOrder(std::vector<T>& targets, Path path)
{
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (characters, index)
    order.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
        order.emplace_back(graphemeCount(path(targets[i])), i);
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return plainTextLess(path(targets[a.second]), path(targets[b.second]));
    });
    std::vector<T> sorted;
    sorted.reserve(targets.size());
    for (const auto& [characters, index] : order)
        sorted.push_back(std::move(targets[index]));
    targets = std::move(sorted);
}

// Paths, share keys, plan changes and listing entries: by the projected text
// in plain order.
template <class T, class Text>
void sortByPlainText(std::vector<T>& items, Text text)
{
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return plainTextLess(text(a), text(b)); });
}

// Tallies: the largest count first; equal counts keep their order.
template <class Name, class Count>
void sortTallies(std::vector<std::pair<Name, Count>>& tallies)
{
    std::stable_sort(tallies.begin(), tallies.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

}  // namespace geminor
